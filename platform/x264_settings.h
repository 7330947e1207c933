// The one table of libx264 settings behind the hardware-encoder stand-in,
// shared with the benchmarks that run the ffmpeg command line beside it:
// preset "ultrafast", tune "zerolatency", one thread, then the H.264
// parameter record (level, CABAC, QP range, frame rate, average bit rate
// with a one-second VBV, key-frame interval, no scene-cut key frames, no
// B-frames, the SPS and PPS only from the header call), then the profile.
#ifndef PLATFORM_X264_SETTINGS_H_
#define PLATFORM_X264_SETTINGS_H_

#include <string>
#include <utility>
#include <vector>

#include "platform/video_encoder.h"

extern "C" {
#include <stdint.h>  // x264.h needs the fixed-width types first
#include <x264.h>
}

class X264Settings {
 public:
  static constexpr char kPreset[] = "ultrafast";
  static constexpr char kTune[] = "zerolatency";

  using Option = std::pair<std::string, std::string>;

  // x264's name of a profile_idc (66 "baseline", 77 "main", 100 "high");
  // null for another.
  static const char* ProfileName(int profileIdc);
  // The options applied after the preset and tune, in order, by x264's own
  // names.
  static std::vector<Option> Options(const VencH264Param& record);
  // The same as x264's option text ("threads=1:level=31:..."), the form
  // ffmpeg's -x264-params takes.
  static std::string OptionText(const VencH264Param& record);
  // Fills `param` for NV12 pictures of width x height: preset, tune, the
  // options, the profile; errors only in x264's log. False when x264 refuses
  // any of them.
  static bool Fill(const VencH264Param& record, int width, int height, x264_param_t* param);
};

#endif  // PLATFORM_X264_SETTINGS_H_
