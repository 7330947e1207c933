// The gaze calibration: the driver's head-pose reference measured during the
// camera set-up. Byte-packed, 27 bytes; the live copy lives inside
// ConfigManager (GetCalibGaze). In flash (partition 4) it is kept as one
// compact JSON text:
//   {"GAZE":{"MAGIC":int,"FACE_DETECTED":bool,"MOUTH_DETECTED":bool,
//            "YAW":int,"PITCH":int,"MOUTH_RATIO":int,"IYAW":int,"IPITCH":int}}
#ifndef MAIN_KORA_CALIB_GAZE_H_
#define MAIN_KORA_CALIB_GAZE_H_

#include <cstddef>
#include <cstdint>
#include <string>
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

namespace CalibGazeJson {

// The flash text of `gaze` into `out` (integers from their signed 32-bit
// value, members in the order above). False, `out` unchanged, when no text
// came out.
bool Make(const calib_gaze& gaze, std::string& out);

// Reads the flash text into `*out`. False, `*out` untouched, when the text is
// not JSON or its top level is not an object. Otherwise every field is
// cleared first and then taken from the "GAZE" object: a missing key, or a
// value of another type (1 is no bool, "12" or 12.0 no int, an integer
// outside int32 no int either), leaves the field 0. True also without
// "GAZE".
bool Parse(const std::string& text, calib_gaze* out);

}  // namespace CalibGazeJson

#endif  // MAIN_KORA_CALIB_GAZE_H_
