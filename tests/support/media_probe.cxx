/*
 * Runs ffprobe and ffmpeg through popen via RunTool, with the path single-quoted, and parses their
 * text. Each reader gives nothing, or an empty result, when the tool fails or exits with a status
 * other than 0.
 */
#include "tests/support/media_probe.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  // A quote inside the text closes the quoted run, adds an escaped quote and reopens it: it's
  // becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool GstLaunchReachedItsEnd(const std::string& output) {
  return output.find("Got EOS from element \"pipeline0\"") != std::string::npos;
}

bool RunTool(const std::string& command, std::string* output, bool withErrors) {
  // Without withErrors, standard error goes to /dev/null, so only the tool's own output is parsed.
  FILE* pipe = popen((command + (withErrors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output->append(buffer, n);
  // Whatever was read stays in *output even when this returns false.
  return pclose(pipe) == 0;
}

std::optional<VideoStreamProbe> ProbeVideoStream(const std::string& path) {
  std::string output;
  if (!RunTool("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
               "stream=codec_name,profile,level,width,height,nb_read_frames -of default=noprint_wrappers=1 " +
                   ShellQuoted(path),
               &output)) {
    return std::nullopt;
  }
  VideoStreamProbe probe;
  std::istringstream lines(output);
  std::string line;
  bool any = false;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    any = true;
    if (key == "codec_name") probe.codec = value;
    if (key == "profile") probe.profile = value;
    if (key == "level") probe.level = std::atoi(value.c_str());
    if (key == "width") probe.width = std::atoi(value.c_str());
    if (key == "height") probe.height = std::atoi(value.c_str());
    if (key == "nb_read_frames") probe.frames = std::atoi(value.c_str());
  }
  // Output with no key=value line at all gives nothing rather than an all-zero probe.
  if (!any) return std::nullopt;
  return probe;
}

std::vector<int> KeyFrameIndexes(const std::string& path) {
  std::string output;
  std::vector<int> keys;
  if (!RunTool("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of default=noprint_wrappers=1 " +
                   ShellQuoted(path),
               &output)) {
    return keys;
  }
  // One "key_frame=" line per frame (side data of a frame comes on lines of
  // its own).
  std::istringstream lines(output);
  std::string line;
  int index = 0;
  while (std::getline(lines, line)) {
    // Only lines that start with key_frame= count as frames. For example, flags 1,0,0,1 give the
    // keys {0,3}.
    if (line.rfind("key_frame=", 0) != 0) continue;
    if (line == "key_frame=1") keys.push_back(index);
    ++index;
  }
  return keys;
}

std::optional<std::string> DecodeComplaints(const std::string& path) {
  std::string output;
  // Standard error is joined in: with -v error ffmpeg writes only its complaints there, so a clean
  // decode gives an empty string.
  if (!RunTool("ffmpeg -nostdin -v error -i " + ShellQuoted(path) + " -f null -", &output, true)) return std::nullopt;
  return output;
}
