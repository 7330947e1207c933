// The gaze calibration: the driver's head-pose reference measured during the
// camera set-up. Byte-packed, 27 bytes; the live copy lives inside
// ConfigManager (GetCalibGaze).
#ifndef MAIN_KORA_CALIB_GAZE_H_
#define MAIN_KORA_CALIB_GAZE_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#pragma pack(push, 1)

struct calib_gaze {
  // Bits of MAGIC that mark the initial calibration as stored.
  static constexpr uint32_t kInitialStoredBits = 0xF0005;

  // All zero, then YAW 5 and MOUTH_RATIO 8.
  calib_gaze() : MAGIC(0), FACE_DETECTED(false), spare(0), MOUTH_DETECTED(false), YAW(5), PITCH(0),
                 MOUTH_RATIO(8), IYAW(0), IPITCH(0) {}

  uint32_t MAGIC;
  bool FACE_DETECTED;
  uint8_t spare;
  bool MOUTH_DETECTED;
  int32_t YAW;
  int32_t PITCH;
  int32_t MOUTH_RATIO;
  int32_t IYAW;
  int32_t IPITCH;
};

#pragma pack(pop)

static_assert(sizeof(calib_gaze) == 27, "calib_gaze is 27 bytes");
static_assert(offsetof(calib_gaze, MOUTH_DETECTED) == 6, "calib_gaze layout");
static_assert(offsetof(calib_gaze, YAW) == 7, "calib_gaze layout");
static_assert(offsetof(calib_gaze, IPITCH) == 23, "calib_gaze layout");
static_assert(std::is_trivially_copyable<calib_gaze>::value, "calib_gaze is copied byte-wise");

#endif  // MAIN_KORA_CALIB_GAZE_H_
