/*
 * Gets a picture's size and pixel format from ffprobe's CSV line, and its gray samples from
 * ffmpeg's raw output, both through RunTool.
 */
#include "tests/support/picture_probe.h"

#include <sstream>

#include "tests/support/media_probe.h"

std::optional<PictureInfo> ProbePicture(const std::string& path) {
  std::string output;
  if (!RunTool("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,pix_fmt -of csv=p=0 " +
                   ShellQuoted(path),
               &output)) {
    return std::nullopt;
  }
  // "784,441,gray"
  std::istringstream in(output);
  PictureInfo info;
  char comma = 0;
  // For "784,441,gray" this reads 784, skips the comma, then reads 441 and the next comma; the
  // rest of the line, "gray", becomes the format.
  if (!(in >> info.width >> comma >> info.height >> comma) || !std::getline(in, info.pixelFormat)) return std::nullopt;
  return info;
}

std::vector<uint8_t> DecodeGray(const std::string& path) {
  std::string output;
  if (!RunTool("ffmpeg -nostdin -v error -i " + ShellQuoted(path) + " -f rawvideo -pix_fmt gray -", &output)) return {};
  return std::vector<uint8_t>(output.begin(), output.end());
}
