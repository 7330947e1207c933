/*
 * Builds the two status payloads from one DsmStatus snapshot and keeps no state of its own. A
 * warning bit is set only when both its event or PSR bit and its enable flag are on. The ten name
 * bytes are split, two into the end of the first frame and eight into the second.
 */
#include "fompkg/dsm_status_frames.h"

#include <cstring>

namespace fompkg {

namespace {

// Event word bits (SharedData::GetPfid).
constexpr uint32_t kDrowsinessEvents = 0x20 | 0x40;
constexpr uint32_t kDistractionEvents = 0x04 | 0x08;
constexpr uint32_t kYawningEvents = 0x200 | 0x400;
constexpr uint32_t kByte1Event = 0x20000;
// PSR word bits.
constexpr uint32_t kPhone = 1u << 1;
constexpr uint32_t kSmoking = 1u << 2;
constexpr uint32_t kNoSeatbelt = 1u << 3;
constexpr int kErrorBit = 0x04;

constexpr char kAbsence[] = "Absence";

uint8_t Bit(bool on, int bit) { return on ? static_cast<uint8_t>(1u << bit) : 0; }

}  // namespace

void DsmStatusFrames::DriverName(const DsmStatus& status, uint8_t name[DsmStatus::kNameBytes]) {
  std::memset(name, 0, DsmStatus::kNameBytes);
  if (status.absent) {
    // Seven letters without the terminator; the remaining three bytes stay zero.
    std::memcpy(name, kAbsence, sizeof(kAbsence) - 1);
  } else if (status.faceIdsRegistered) {
    std::memcpy(name, status.matchName, DsmStatus::kNameBytes);
  }
}

void DsmStatusFrames::Build(const DsmStatus& status, uint8_t first[kDataBytes], uint8_t second[kDataBytes]) {
  const CalibDsm& on = status.enables;
  std::memset(first, 0, kDataBytes);
  // e.g. event 0x40 with drowsiness enabled and the camera covered gives byte 0 = 0x01 | 0x40 =
  // 0x41.
  first[0] = Bit((status.event & kDrowsinessEvents) != 0 && on.Drowsiness.Enable != 0, 0) |
             Bit((status.event & kDistractionEvents) != 0 && on.Distraction.Enable != 0, 1) |
             Bit((status.event & kYawningEvents) != 0 && on.Yawning.Enable != 0, 2) |
             Bit((status.psr & kPhone) != 0 && on.Phone.Enable != 0, 3) |
             Bit((status.psr & kSmoking) != 0 && on.Smoking.Enable != 0, 4) | Bit(status.absent, 5) |
             Bit(status.covered, 6) | Bit((status.errorCode & kErrorBit) != 0, 7);
  first[1] = Bit((status.event & kByte1Event) != 0, 0) |
             Bit((status.psr & kNoSeatbelt) != 0 && on.Seatbelt.Enable != 0, 1);
  uint8_t name[DsmStatus::kNameBytes];
  DriverName(status, name);
  first[6] = name[0];
  first[7] = name[1];
  std::memcpy(second, name + 2, kDataBytes);
}

bool DsmStatusFrames::FrameId(uint32_t id, uint32_t firstId, canid_t* out) {
  if (id > kLargestId) return false;
  // e.g. identifiers 0x100 and 0x200 stay standard, but with firstId 0x900 the second becomes
  // 0x80000200.
  const bool extended = id >= kFirstExtendedId || firstId >= kFirstExtendedId;
  *out = id | (extended ? CAN_EFF_FLAG : 0);
  return true;
}

}  // namespace fompkg
