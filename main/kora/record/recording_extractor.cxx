/*
 * Cuts stills and video spans out of one card directory's recordings by running ffmpeg and ffprobe
 * as shell commands. Snapshot and Span both walk the copied file list in order and use Usable to
 * skip slot files and, when asked, the file being recorded. They use Mp4Duration to learn how far
 * each recording really reaches. Span cuts one piece per overlapping recording into the shared
 * work folder, lists the pieces in a concat list and joins them, holding a process-wide mutex for
 * the whole run so two spans never clear or fill the folder at once. Both return the size of the
 * file they wrote, or 0.
 */
#include "main/kora/record/recording_extractor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/record/mp4_span_cutter.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/system/shell_quote.h"
#include "main/kora/system/status_command.h"
#include "platform/path_root.h"

// Out-of-class definitions of the constexpr members, needed before C++17 whenever they are bound
// to a reference, as Span's const Walk& parameter does.
constexpr RecordingExtractor::Walk RecordingExtractor::kPlayBack;
constexpr RecordingExtractor::Walk RecordingExtractor::kDsmPlayBack;

namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kWorkFolder = "/tmp/video";
constexpr const char* kPieceList = "/tmp/video/flist.txt";
// A snapshot's picture is awaited 31 times 100 ms.
constexpr int kPictureChecks = 31;
constexpr std::chrono::milliseconds kPictureCheck{100};
// Joining the pieces copies every packet of the span.
constexpr std::chrono::minutes kJoinTimeout{2};

// Every device path goes through PathRoot before a file call or a command line uses it.
std::string Host(const std::string& devicePath) { return PathRoot::Resolve(devicePath); }

std::string Ffmpeg() { return ShellQuote(Host(kFfmpeg)); }

// The size of a file, 0 when there is none.
int SizeOf(const std::string& hostPath) {
  struct stat info;
  // A failed stat and a path that is not a regular file both give 0, so callers treat "no picture"
  // and "no file" alike.
  return stat(hostPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<int>(info.st_size) : 0;
}

// Extractions of spans share the work folder.
std::mutex& WorkFolderMutex() {
  // A function-local static is built once on first use, and that build is thread-safe.
  static std::mutex mutex;
  return mutex;
}

void RemoveWorkFolder() {
  std::error_code ignored;
  // Errors land in `ignored`, so a missing folder is not an error and nothing throws.
  std::filesystem::remove_all(Host(kWorkFolder), ignored);
}

}  // namespace

RecordingExtractor::RecordingExtractor(std::string folder, std::vector<_file_info_type> files, long currentStart)
    : mFolder(std::move(folder)), mFiles(std::move(files)), mCurrentStart(currentStart) {}

std::string RecordingExtractor::DevicePath(const _file_info_type& file) const { return mFolder + "/" + file.name; }

bool RecordingExtractor::Usable(const _file_info_type& file, bool skipCurrent) const {
  // A name matching the non-recording pattern is a slot file, never a recording.
  if (RecordStorage::StrPatternMatch(RecordStorage::kNonRecordingPattern, file.name) == 1) return false;
  // The file being recorded is recognised by its start time alone.
  if (skipCurrent && static_cast<long>(file.start) == mCurrentStart) {
    DeviceDebug::Print(DeviceDebug::Yellow, "Do not use Current Recording File %s %ld %ld\n", file.name,
                       static_cast<long>(file.start), mCurrentStart);
    return false;
  }
  return true;
}

int RecordingExtractor::Mp4Duration(const std::string& devicePath) {
  const std::string command =
      "ffprobe -show_streams -select_streams v " + ShellQuote(Host(devicePath)) + " 2>&1 | grep duration=";
  DeviceRunner runner;
  // A non-zero exit status, which also covers grep finding nothing, yields 0.
  if (runner.RunCommand(command.c_str()) != 0) return 0;
  DeviceString line;
  if (!runner.GetResultLine(0, line)) return 0;
  const size_t at = line.find("duration=");
  if (at == std::string::npos) return 0;
  // "duration=N/A" gives 0, as a missing line does.
  return std::atoi(line.c_str() + at + std::strlen("duration="));
}

int RecordingExtractor::Snapshot(long time, const char* out) const {
  if (out == nullptr) return 0;
  for (const _file_info_type& file : mFiles) {
    if (!Usable(file, true)) continue;
    const long start = static_cast<long>(file.start);
    // A file is a candidate when the moment lies within reachSeconds after its start: with start
    // 1000, time 1030 passes and 1070 does not.
    if (time < start || time > start + RecordingExtractor::kPlayBack.reachSeconds) continue;
    const std::string recording = DevicePath(file);
    // The real duration rules out a file that ended early. With start 1000, duration 25 and time
    // 1030, the file is skipped and the walk goes on.
    if (start + Mp4Duration(recording) < time) continue;

    const long into = time - start;
    char at[16];
    // The offset for -ss as HH:MM:SS: an `into` of 3725 gives 01:02:05.
    snprintf(at, sizeof(at), "%02ld:%02ld:%02ld", into / 3600, (into / 60) % 60, into % 60);
    const std::string picture = Host(out);
    // A picture left from an earlier request must not pass for this one.
    unlink(picture.c_str());
    StatusCommand::Run(Ffmpeg() + " -ss " + at + " -i " + ShellQuote(Host(recording)) +
                       " -r 30 -f mjpeg -vframes 1 -q 10 " + ShellQuote(picture) + " -y -loglevel quiet 2>/dev/null");
    // Polls up to 31 times at 100 ms, about 3.1 s, for the picture to appear after the command
    // returns.
    for (int check = 0; check < kPictureChecks && access(picture.c_str(), F_OK) != 0; ++check) {
      Clock::System().SleepFor(kPictureCheck);
    }
    // Only the first file holding the moment is tried, and its picture size is returned even when
    // that size is 0.
    return SizeOf(picture);
  }
  return 0;
}

int RecordingExtractor::Span(long begin, long end, const char* out, const Walk& walk) const {
  if (out == nullptr) return 0;
  // The lock spans the cutting, the join and the cleanup. RemoveWorkFolder first clears whatever
  // an earlier run left.
  std::lock_guard<std::mutex> lock(WorkFolderMutex());
  RemoveWorkFolder();
  int pieces = 0;
  for (const _file_info_type& file : mFiles) {
    if (!Usable(file, walk.skipCurrent)) continue;
    const long start = static_cast<long>(file.start);
    // A file overlaps when it starts no later than `end` and its reach of reachSeconds gets to
    // `begin`; the real duration trims it further down.
    if (start > end || start + walk.reachSeconds < begin) continue;
    // An unfinished file ends the whole walk, not just that file; pieces already cut are still
    // joined.
    if (file.complete == 0) {
      if (walk.logIncomplete) DeviceDebug::Print(DeviceDebug::Yellow, "complete Brake...?%s\n", "");
      break;
    }
    const std::string recording = DevicePath(file);
    const int duration = Mp4Duration(recording);
    // Worked span: begin 1030, end 1100. A file starting at 1000 and lasting 60 gives from 30,
    // last false because 1100 is not below 1060, and to 60. The next file, at 1060 lasting 60,
    // gives from 0, last true, and to 40.
    const long from = begin > start ? begin - start : 0;
    // The span's end within this file makes it the last piece.
    const bool last = end < start + duration;
    const long to = last ? end - start : duration;
    // A file that ends before `begin` gives no piece. So does a duration of 0 from ffprobe.
    if (from >= to) continue;

    // Called for each piece; a failure because the folder already exists is ignored.
    mkdir(Host(kWorkFolder).c_str(), 0755);
    // Pieces are numbered by the count cut so far, so a failed cut leaves no gap in the names.
    const std::string piece = std::string(kWorkFolder) + "/extract" + std::to_string(pieces) + ".mp4";
    if (!Mp4SpanCutter::Cut(Host(recording), static_cast<int>(from), static_cast<int>(to), Host(piece), last)) {
      continue;
    }
    // The first piece truncates the list and later pieces append. The list entries are bare names,
    // which the concat demuxer resolves against the list's own folder.
    std::ofstream list(Host(kPieceList), pieces == 0 ? std::ios::trunc : std::ios::app);
    list << "file extract" << pieces << ".mp4\n";
    ++pieces;
  }
  if (pieces == 0) {
    RemoveWorkFolder();
    return 0;
  }
  const std::string joined = Host(out);
  unlink(joined.c_str());
  // -c copy joins the pieces without re-encoding, within the two-minute limit.
  StatusCommand::Run(Ffmpeg() + " -f concat -i " + ShellQuote(Host(kPieceList)) + " -c copy " + ShellQuote(joined) +
                         " -y -loglevel quiet 2>/dev/null",
                     kJoinTimeout);
  // The pieces and the list are removed after the join; only `out` remains.
  RemoveWorkFolder();
  const int size = SizeOf(joined);
  DeviceDebug::Print(DeviceDebug::White, "file size : %d\n", size);
  return size;
}
