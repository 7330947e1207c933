// A recording profile: what the encoder makes of each camera channel
// and how the writers cut and fill their files. The recorder keeps three,
// one per recording kind; the encode stage runs on the normal one.
#ifndef MAIN_KORA_RECORD_RECORD_TYPES_H_
#define MAIN_KORA_RECORD_RECORD_TYPES_H_

#include <array>
#include <cstdint>

#include "main/kora/config/calib_conf.h"

// Recording kinds: the index of a profile, and its first field.
enum __record_kind_type : uint32_t {
  RECORD_KIND_NORMAL = 0,
  RECORD_KIND_EVENT = 1,
  RECORD_KIND_DSM = 2,  // driver-monitoring clips
};

struct __recorder_channel_type {
  uint32_t inWidth;
  uint32_t inHeight;
  uint32_t outWidth;
  uint32_t outHeight;
  uint32_t bitRate;      // bit/s
  uint32_t frameRate;    // frames a second
  uint32_t timeBaseNum;  // time-base numerator (1)
};

struct __recorder_type {
  uint32_t kind;  // __record_kind_type
  __recorder_channel_type channel[2];
  int32_t channels;   // channels recorded (0 to 2)
  uint32_t duration;  // file length in milliseconds
  uint8_t voice;       // 1: the files get an audio stream
  uint8_t drivingLog;  // 1: the files get the driving-data subtitle stream
};

using RecordSpecSet = std::array<__recorder_type, 3>;  // by __record_kind_type

// The three profiles for the settings and the camera detection flags
// (bit 0 main camera, bit 1 in-cabin camera, bit 4 the main camera is
// 1920x1080): channel counts, bit rate and normal file length (RecBitrate),
// picture sizes (RecResolution), 30 frames a second, the voice and driving-log
// bytes. The event and driver-monitoring file lengths come from the pre- and
// post-event times, which the recorder bounds first; here they are 0.
RecordSpecSet RecordSpecs(const calib_conf& conf, uint32_t detFlags);

#endif  // MAIN_KORA_RECORD_RECORD_TYPES_H_
