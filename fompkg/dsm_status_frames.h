// DsmStatusFrames: the driver-monitoring state as the two CAN frames the
// box puts on the vehicle bus (eight data bytes each).
//
//   first  (can_tx_id1)  byte 0: bit 0 drowsiness, 1 distraction, 2 yawning,
//                        3 phone, 4 smoking (each only while its warning is
//                        enabled), 5 driver absent, 6 camera covered,
//                        7 error code bit 0x04; byte 1: bit 0 event bit
//                        0x20000, bit 1 seat belt not worn (enabled);
//                        bytes 2-5 zero; bytes 6-7 driver name bytes 0-1
//   second (can_tx_id2)  driver name bytes 2-9
//
// The driver name is "Absence" while the driver is absent, else the matched
// face's name when face IDs are registered, else zeros.
#ifndef FOMPKG_DSM_STATUS_FRAMES_H_
#define FOMPKG_DSM_STATUS_FRAMES_H_

#include <linux/can.h>

#include <cstddef>
#include <cstdint>

#include "main/kora/config/calib_conf.h"

namespace fompkg {

// What the frames are made of, read from the shared state board and the
// settings.
struct DsmStatus {
  static constexpr size_t kNameBytes = 10;
  uint32_t event = 0;  // SharedData::GetPfid
  uint32_t psr = 0;    // first word of SharedData::GetPsr
  bool absent = false;
  bool covered = false;
  int errorCode = 0;
  CalibDsm enables{};
  bool faceIdsRegistered = false;
  uint8_t matchName[kNameBytes] = {};
};

class DsmStatusFrames {
 public:
  static constexpr size_t kDataBytes = 8;
  // Identifiers above this carry frame flags in their top bits: not sendable.
  static constexpr uint32_t kLargestId = CAN_EFF_MASK;
  static constexpr uint32_t kFirstExtendedId = 0x800;

  static void Build(const DsmStatus& status, uint8_t first[kDataBytes], uint8_t second[kDataBytes]);
  static void DriverName(const DsmStatus& status, uint8_t name[DsmStatus::kNameBytes]);

  // The identifier word of a status frame: extended-frame flag for any
  // identifier of 0x800 or more, and for both when the first one is (an
  // adapter that sees a standard frame cuts its identifier to 11 bits).
  // False for an identifier that does not fit 29 bits.
  static bool FrameId(uint32_t id, uint32_t firstId, canid_t* out);
};

}  // namespace fompkg

#endif  // FOMPKG_DSM_STATUS_FRAMES_H_
