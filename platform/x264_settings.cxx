/*
 * Turns the H.264 parameter record into libx264 settings. Options builds the ordered list of name
 * and value pairs, and OptionText joins it for the command line. Fill applies the preset and tune,
 * routes x264's log to DeviceDebug, parses each option, sets the picture size and format, and
 * finishes with the profile.
 */
#include "platform/x264_settings.h"

#include <cstdarg>
#include <cstdio>

#include "main/kora/base/device_debug.h"

constexpr char X264Settings::kPreset[];
constexpr char X264Settings::kTune[];

namespace {

// x264's errors go to the log call; its warnings (a 1920x1080 picture is
// above level 3.1's frame size, which the box's encoder ignores too) are
// left out.
void LogX264(void* /*unused*/, int level, const char* format, va_list arguments) {
  // Lower levels are more severe in x264, so anything above X264_LOG_ERROR (warnings, info, debug)
  // is dropped.
  if (level > X264_LOG_ERROR) return;
  char text[512];
  // Longer messages are cut to 511 characters.
  std::vsnprintf(text, sizeof(text), format, arguments);
  DeviceDebug::Print(DeviceDebug::Red, "x264: %s%s", text, "");
}

// Rounds to the nearest kbit/s: 2000499 b/s gives 2000, and 2000500 gives 2001.
std::string Kbit(int bitsPerSecond) { return std::to_string((bitsPerSecond + 500) / 1000); }

}  // namespace

const char* X264Settings::ProfileName(int profileIdc) {
  switch (profileIdc) {
    case 66:
      return "baseline";
    case 77:
      return "main";
    case 100:
      return "high";
    default:
      return nullptr;
  }
}

std::vector<X264Settings::Option> X264Settings::Options(const VencH264Param& record) {
  const std::string rate = Kbit(record.nBitrate);
  return {
      {"threads", "1"},
      {"level", std::to_string(record.sProfileLevel.nLevel)},
      {"cabac", record.bEntropyCodingCABAC ? "1" : "0"},
      {"qpmin", std::to_string(record.sQPrange.nMinqp)},
      {"qpmax", std::to_string(record.sQPrange.nMaxqp)},
      {"fps", std::to_string(record.nFramerate)},
      {"bitrate", rate},
      {"vbv-maxrate", rate},
      {"vbv-bufsize", rate},  // one second of the average rate
      {"keyint", std::to_string(record.nMaxKeyInterval)},
      {"scenecut", "0"},
      {"bframes", "0"},
      {"repeat-headers", "0"},
  };
}

std::string X264Settings::OptionText(const VencH264Param& record) {
  std::string text;
  for (const Option& option : Options(record)) {
    if (!text.empty()) text += ':';
    text += option.first + '=' + option.second;
  }
  return text;
}

bool X264Settings::Fill(const VencH264Param& record, int width, int height, x264_param_t* param) {
  const char* profile = ProfileName(record.sProfileLevel.nProfile);
  // The preset runs first because it resets the whole structure; the options and size are laid
  // over it.
  if (profile == nullptr || x264_param_default_preset(param, kPreset, kTune) != 0) return false;
  param->pf_log = &LogX264;
  param->i_log_level = X264_LOG_ERROR;
  for (const Option& option : Options(record)) {
    // The first option x264 rejects ends the fill with false.
    if (x264_param_parse(param, option.first.c_str(), option.second.c_str()) != 0) return false;
  }
  param->i_width = width;
  param->i_height = height;
  param->i_csp = X264_CSP_NV12;
  // The profile comes last so it can override the options; baseline with cabac=1, for example,
  // ends with CABAC off.
  return x264_param_apply_profile(param, profile) == 0;
}
