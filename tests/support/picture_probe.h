// Reads pictures the device wrote with the real FFmpeg tools: ffprobe for
// the stream's size and pixel format, ffmpeg to decode the samples.
#ifndef TESTS_SUPPORT_PICTURE_PROBE_H_
#define TESTS_SUPPORT_PICTURE_PROBE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PictureInfo {
  int width = 0;
  int height = 0;
  std::string pixelFormat;  // "gray", "yuvj420p" ...
};

// Nothing when ffprobe cannot read the file.
std::optional<PictureInfo> ProbePicture(const std::string& path);
// The picture's luma samples, row after row (empty when ffmpeg fails).
std::vector<uint8_t> DecodeGray(const std::string& path);

#endif  // TESTS_SUPPORT_PICTURE_PROBE_H_
