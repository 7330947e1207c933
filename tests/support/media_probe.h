// Reads encoded media the device wrote (a raw H.264 stream, an MP4 file)
// with the real FFmpeg tools: ffprobe for the first video stream and its
// frames' key flags, ffmpeg for a full decode and its complaints.
#ifndef TESTS_SUPPORT_MEDIA_PROBE_H_
#define TESTS_SUPPORT_MEDIA_PROBE_H_

#include <optional>
#include <string>
#include <vector>

struct VideoStreamProbe {
  std::string codec;    // "h264"
  std::string profile;  // "Main"
  int level = 0;        // 31
  int width = 0;
  int height = 0;
  int frames = 0;       // frames decoded
};

// Nothing when ffprobe cannot read a video stream from the file.
std::optional<VideoStreamProbe> ProbeVideoStream(const std::string& path);
// The indexes (in decoding order) of the first video stream's key frames.
std::vector<int> KeyFrameIndexes(const std::string& path);
// What `ffmpeg -v error -i path -f null -` says while decoding everything:
// empty for a sound file; nothing when ffmpeg could not run or failed.
std::optional<std::string> DecodeComplaints(const std::string& path);

// A command's standard output (its standard error too when `withErrors`);
// false when it could not run or ended with another status than 0.
bool RunTool(const std::string& command, std::string* output, bool withErrors = false);
// True when gst-launch's output (run without -q) says its pipeline reached
// its end: every buffer a sink asked for came. Its exit status is not the
// measure for a viewer of an RTSP stream: when gst-launch winds down,
// rtspsrc sends PAUSE and then cuts that request short for the TEARDOWN; on
// a loaded machine the PAUSE still waits for its answer and rtspsrc reports
// "Received end-of-file" as an error, after every picture came.
bool GstLaunchReachedItsEnd(const std::string& output);
// `text` in single quotes for a shell command.
std::string ShellQuoted(const std::string& text);

#endif  // TESTS_SUPPORT_MEDIA_PROBE_H_
