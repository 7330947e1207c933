// FleetRoute: which back-end's reader gets the bytes a fleet transport
// received, by the "FMSFormat" setting. The serial link serves every
// back-end (2 DLC, 3 Geotab, 4 Zodi, 7 Vidori, whose bytes are dropped);
// the TCP link only Zodi (4) and the FMS back-end. Any other format reads
// into the FMS back-end, the link owner's own reader.
#ifndef MAIN_KORA_FLEET_FLEET_ROUTE_H_
#define MAIN_KORA_FLEET_FLEET_ROUTE_H_

#include "main/kora/fleet/fleet_reader.h"

class FleetRoute {
 public:
  enum class Peer { kFms, kDlc, kGeotab, kZodi, kVidori };

  static FleetRoute ForSerial(int fmsFormat);
  static FleetRoute ForTcp(int fmsFormat);

  explicit FleetRoute(Peer peer) : mPeer(peer) {}

  // Hands the bytes to the route's reader (`fms` for the FMS back-end);
  // the number of bytes to read next (1 after dropped bytes).
  int Deliver(FleetReader& fms, const char* data, unsigned len) const;

  Peer peer() const { return mPeer; }

 private:
  Peer mPeer;
};

#endif  // MAIN_KORA_FLEET_FLEET_ROUTE_H_
