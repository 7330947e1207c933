/*
 * Turns the FMSFormat number into a peer once, when a link is set up; Deliver then hands each
 * received chunk to that back-end's reader through the Neighbours singleton, or to the caller's
 * own reader.
 */
#include "main/kora/fleet/fleet_route.h"

#include "main/kora/neighbours.h"

namespace {
// FMSFormat values; any other number routes to the FMS reader.
constexpr int kFormatDlc = 2;
constexpr int kFormatGeotab = 3;
constexpr int kFormatZodi = 4;
constexpr int kFormatVidori = 7;
}  // namespace

FleetRoute FleetRoute::ForSerial(int fmsFormat) {
  switch (fmsFormat) {
    case kFormatDlc: return FleetRoute(Peer::kDlc);
    case kFormatGeotab: return FleetRoute(Peer::kGeotab);
    case kFormatZodi: return FleetRoute(Peer::kZodi);
    case kFormatVidori: return FleetRoute(Peer::kVidori);
    default: return FleetRoute(Peer::kFms);
  }
}

FleetRoute FleetRoute::ForTcp(int fmsFormat) {
  return FleetRoute(fmsFormat == kFormatZodi ? Peer::kZodi : Peer::kFms);
}

int FleetRoute::Deliver(FleetReader& fms, const char* data, unsigned len) const {
  Neighbours& neighbours = Neighbours::Get();
  switch (mPeer) {
    case Peer::kDlc: return neighbours.DLCManagerOnReadSerial(data, len);
    case Peer::kGeotab: return neighbours.GeotabManagerOnReadSerial(data, len);
    case Peer::kZodi: return neighbours.ZodiManagerOnReadSerial(data, len);
    // Bytes of this format are dropped, and 1 asks the link to read one byte next.
    case Peer::kVidori: return 1;
    case Peer::kFms: break;
  }
  return fms.OnReadSerial(data, len);
}
