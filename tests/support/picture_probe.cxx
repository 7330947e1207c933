#include "tests/support/picture_probe.h"

#include <cstdio>
#include <sstream>

namespace {

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool Run(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output->append(buffer, n);
  return pclose(pipe) == 0;
}

}  // namespace

std::optional<PictureInfo> ProbePicture(const std::string& path) {
  std::string output;
  if (!Run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,pix_fmt -of csv=p=0 " +
               Quote(path) + " 2>/dev/null",
           &output)) {
    return std::nullopt;
  }
  // "784,441,gray"
  std::istringstream in(output);
  PictureInfo info;
  char comma = 0;
  if (!(in >> info.width >> comma >> info.height >> comma) || !std::getline(in, info.pixelFormat)) return std::nullopt;
  return info;
}

std::vector<uint8_t> DecodeGray(const std::string& path) {
  std::string output;
  if (!Run("ffmpeg -v error -i " + Quote(path) + " -f rawvideo -pix_fmt gray - 2>/dev/null", &output)) return {};
  return std::vector<uint8_t>(output.begin(), output.end());
}
