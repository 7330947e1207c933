// Recording end to end on the simulated board: the scenario "recording" runs
// a minute and a half (the real kora7, camera, microphone, algorithm and
// executor), then the power-off its duration asks for. Only what is on the
// card and in the account is checked: ffprobe and ffmpeg read every file,
// the repair block is read by a script of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/ffprobe_json.h"
#include "tests/support/media_probe.h"
#include "tests/support/read_host_file.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The recordings of a card folder whose names end in _<tag>.mp4, by name.
std::vector<std::string> Recordings(const TestRoot& root, const std::string& folder, const std::string& tag) {
  const std::regex name("^[0-9]{8}_[0-9]{6}_" + tag + "\\.mp4$");
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(root.Path("/mnt/sdcard/" + folder))) {
    const std::string file = entry.path().filename().string();
    if (std::regex_match(file, name)) found.push_back(file);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Seconds of the start time in a recording's name (the zone cancels out in
// differences).
long NameSeconds(const std::string& name) {
  struct tm fields {};
  if (strptime(name.substr(0, 15).c_str(), "%Y%m%d_%H%M%S", &fields) == nullptr) return 0;
  return static_cast<long>(timegm(&fields));
}

// What ffmpeg says while decoding the whole file, less the null muxer's
// notes on frames that lie closer than its 1/30 s grid (a camera that
// delivered two frames in quick succession) and its count of repeated
// notes: those are no decoding error.
std::string DecodingErrors(const std::string& path) {
  const std::optional<std::string> complaints = DecodeComplaints(path);
  if (!complaints.has_value()) return "ffmpeg did not run";
  std::string errors;
  size_t at = 0;
  while (at < complaints->size()) {
    size_t end = complaints->find('\n', at);
    if (end == std::string::npos) end = complaints->size();
    const std::string line = complaints->substr(at, end - at);
    const bool gridNote = Has(line, "non monotonically increasing dts to muxer") || Has(line, "Last message repeated");
    if (!line.empty() && !gridNote) errors += line + "\n";
    at = end + 1;
  }
  return errors;
}

double Seconds(const std::string& path) {
  return FfprobeSeconds(FfprobeJson("-show_format", path)["format"]["duration"]);
}

void ExpectRecording(const std::string& path) {
  SCOPED_TRACE(path);
  EXPECT_EQ(std::filesystem::file_size(path), 41943040u);
  const std::optional<VideoStreamProbe> video = ProbeVideoStream(path);
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(video->codec, "h264");
  EXPECT_EQ(video->profile, "Main");
  EXPECT_EQ(video->width, 1280);
  EXPECT_EQ(video->height, 720);
  const nlohmann::json streams = FfprobeJson("-show_streams", path)["streams"];
  ASSERT_EQ(streams.size(), 3u) << streams.dump();
  // 30 a second from the camera; a loaded machine drops some on the way
  // (the sanitised build encodes 1280x720 in software).
  EXPECT_LE(video->frames / Seconds(path), 31.0);
  EXPECT_GE(video->frames / Seconds(path), 8.0);
  EXPECT_EQ(streams[1]["codec_name"], "aac");
  EXPECT_EQ(streams[1]["sample_rate"], "22050");
  EXPECT_EQ(streams[1]["channels"], 1);
  EXPECT_EQ(streams[2]["codec_name"], "mov_text");
  EXPECT_EQ(KeyFrameIndexes(path).front(), 0);
  EXPECT_EQ(DecodingErrors(path), std::string());
  std::string block;
  ASSERT_TRUE(RunTool(TestPaths::Source("tests/main/kora/record/repair_block.py") + " read " + ShellQuoted(path), &block));
  const nlohmann::json fields = nlohmann::json::parse(block);
  EXPECT_TRUE(fields["valid"].get<bool>()) << block;
  EXPECT_EQ(fields["name"], std::filesystem::path(path).filename().string()) << block;
}

TEST(RecordingCardTest, MinuteFilesAndADrowsinessClipReachTheCard) {
  ScenarioRun run("recording");
  ASSERT_TRUE(run.Start(95.0));
  ASSERT_TRUE(run.WaitForZero()) << run.Account();
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  const std::string account = run.Account();
  const TestRoot& root = run.root();

  const std::vector<std::string> normal = Recordings(root, "NOR", "NOR");
  ASSERT_GE(normal.size(), 2u) << account;
  EXPECT_NEAR(Seconds(root.Path("/mnt/sdcard/NOR/" + normal[0])), 60.0, 1.5);
  EXPECT_NEAR(NameSeconds(normal[1]) - NameSeconds(normal[0]), 60.0, 1.5);
  for (const std::string& name : normal) {
    ExpectRecording(root.Path("/mnt/sdcard/NOR/" + name));
    EXPECT_TRUE(Has(account, "recording: NOR " + name + " started")) << account;
    EXPECT_TRUE(Has(account, "recording: NOR " + name + " closed, ")) << account;
  }

  // The clip holds the five seconds before the warning (30 s in) and the
  // five after: it starts well inside the first normal file.
  const std::vector<std::string> clips = Recordings(root, "DSM", "DRO");
  ASSERT_EQ(clips.size(), 1u) << account;
  EXPECT_NEAR(Seconds(root.Path("/mnt/sdcard/DSM/" + clips[0])), 10.0, 1.5);
  EXPECT_GT(NameSeconds(clips[0]), NameSeconds(normal[0]));
  EXPECT_LT(NameSeconds(clips[0]), NameSeconds(normal[1]));
  ExpectRecording(root.Path("/mnt/sdcard/DSM/" + clips[0]));
  EXPECT_TRUE(Has(account, "drowsiness clip DSM/" + clips[0] + " started")) << account;
  EXPECT_TRUE(Has(account, "drowsiness clip DSM/" + clips[0] + " closed, ")) << account;

  // Every file was closed before the card was unmounted.
  const size_t lastClosed = account.rfind(" closed, ");
  const size_t unmounted = account.find("shut-down: SD card unmounted");
  ASSERT_NE(unmounted, std::string::npos) << account;
  EXPECT_LT(lastClosed, unmounted) << account;
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

// The files of `seen` (file: whether it was closed) that were closed, or
// that were not.
std::vector<std::string> FilesClosed(const std::map<std::string, bool>& seen, bool closed) {
  std::vector<std::string> files;
  for (const auto& [file, wasClosed] : seen) {
    if (wasClosed == closed) files.push_back(file);
  }
  return files;
}

// "<folder>/<name>" of every recording the account shows started and, when
// `closed`, closed too; or started and never closed.
std::vector<std::string> Told(const std::string& account, bool closed) {
  static const std::regex line(R"((?:recording: NOR |clip )((?:NOR|DSM|EVT)?/?\S+\.mp4) (started|closed))");
  std::map<std::string, bool> seen;
  for (std::sregex_iterator it(account.begin(), account.end(), line), end; it != end; ++it) {
    std::string file = (*it)[1];
    if (file.find('/') == std::string::npos) file = "NOR/" + file;
    seen[file] = seen[file] || (*it)[2] == "closed";
  }
  return FilesClosed(seen, closed);
}

// The recordings kora7's console tells of, as the recorder logs each file:
// taken over for a recording ("old: ... ==> new: <path>"), at the console's
// time of that line (the board's monotonic clock), and complete. The
// console has no lag; the account reads a closed file's length with ffprobe
// first, which a starved board can hold up for many seconds.
struct LoggedRecordings {
  std::map<std::string, bool> closed;  // "<folder>/<name>": whether it completed
  std::map<std::string, double> openedAt;
};

LoggedRecordings ReadLoggedRecordings(const std::string& console) {
  static const std::regex started(R"(^\[([0-9.]+)\] .* ==> new: \S*/mnt/sdcard/((?:NOR|EVT|DSM)/\S+\.mp4)$)");
  static const std::regex completed(R"(\d+:complete:\(\S*/mnt/sdcard/((?:NOR|EVT|DSM)/[^/)]+\.mp4)\) length)");
  LoggedRecordings logged;
  std::istringstream lines(console);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    // Only the recorder's few file lines go through the patterns: a test
    // reads the whole console every few hundred milliseconds.
    if (line.find(" ==> new: ") != std::string::npos && std::regex_search(line, match, started)) {
      logged.closed.emplace(match[2], false);
      logged.openedAt.emplace(match[2], std::stod(match[1]));
    } else if (line.find(":complete:(") != std::string::npos && std::regex_search(line, match, completed)) {
      logged.closed[match[1]] = true;
    }
  }
  return logged;
}

// The same from kora7's console.
std::vector<std::string> LoggedFiles(const std::string& console, bool closed) {
  return FilesClosed(ReadLoggedRecordings(console).closed, closed);
}

// kora7 killed (SIGKILL, no shut-down) during a driver-monitoring clip, then
// the box started again on the same card: the files cut by the kill are
// sealed at their last whole second and play, what was closed before is
// untouched, and recording goes on.
TEST(RecordingCardTest, AKilledRecorderLeavesPlayableFilesAndRecordsAgain) {
  ScenarioRun run("recording-cut");
  ASSERT_TRUE(run.Start(std::nullopt));
  ASSERT_TRUE(run.WaitForZero()) << run.Account();
  // The second drowsiness warning (75 s in) opens the second clip while the
  // second minute's file is open; the first of each has closed. Three
  // seconds after the clip opened, by kora7's console, both are killed
  // open. The clip closes ten seconds after its warning: a wait that
  // finds it closed already has missed its moment and ends at once.
  const auto readyOrMissed = [&] {
    const LoggedRecordings logged = ReadLoggedRecordings(run.KoraLog());
    const std::vector<std::string> open = FilesClosed(logged.closed, false);
    const std::vector<std::string> closed = FilesClosed(logged.closed, true);
    if (closed.size() > 2) return true;
    if (open.size() < 2 || closed.size() < 2) return false;
    double lastOpened = 0;
    for (const std::string& file : open) lastOpened = std::max(lastOpened, logged.openedAt.at(file));
    return ScenarioRun::SteadyNow() >= lastOpened + 3.0;
  };
  ASSERT_TRUE(WaitUntil(readyOrMissed, WaitBound() + std::chrono::seconds(90), std::chrono::milliseconds(100)))
      << run.Account();
  const pid_t kora7 = run.FindProcess("kora7");
  ASSERT_GT(kora7, 0) << run.Account();
  ASSERT_EQ(kill(kora7, SIGKILL), 0);
  ASSERT_TRUE(run.Wait().has_value()) << run.Account();

  const std::string before = run.Account();
  const std::string console = run.KoraLog();
  const std::vector<std::string> cut = LoggedFiles(console, false);
  const std::vector<std::string> closed = LoggedFiles(console, true);
  // The second minute's file and the second clip were open; the first of
  // each had been closed.
  ASSERT_EQ(cut.size(), 2u) << before;
  ASSERT_EQ(closed.size(), 2u) << before;
  std::map<std::string, std::string> closedBytes;
  for (const std::string& file : closed) closedBytes[file] = ReadHostFile(run.root().Path("/mnt/sdcard/" + file));
  // What the kill left of each cut file on the card, as ffprobe reads it
  // before any repair (its last fragment may be partly written).
  std::map<std::string, double> leftSeconds;
  for (const std::string& file : cut) {
    const std::string copy = run.root().Path("/.board/cut-" + std::filesystem::path(file).filename().string());
    std::filesystem::copy_file(run.root().Path("/mnt/sdcard/" + file), copy);
    leftSeconds[file] = Seconds(copy);
    std::filesystem::remove(copy);
  }

  ASSERT_TRUE(run.Start(40.0));
  ASSERT_TRUE(run.WaitForZero()) << run.Account();
  ASSERT_TRUE(run.Wait().has_value()) << run.Account();
  const std::string after = run.Account();

  for (const std::string& file : cut) {
    SCOPED_TRACE(file);
    const std::string path = run.root().Path("/mnt/sdcard/" + file);
    ASSERT_TRUE(std::filesystem::exists(path)) << after;
    // Sealed at its last whole second: every whole fragment (a second, from
    // one key frame to the next) the kill left stays, only the last one may
    // go. What the kill left lags the kill by the encoder's backlog, which a
    // loaded machine makes long: its own file is the measure, not the clock.
    ASSERT_GT(leftSeconds[file], 1.0) << "whole seconds were on the card";
    EXPECT_GE(Seconds(path), leftSeconds[file] - 1.5) << after;
    EXPECT_LE(Seconds(path), leftSeconds[file] + 0.1) << after;
  }
  for (const auto& [file, bytes] : closedBytes) {
    EXPECT_TRUE(ReadHostFile(run.root().Path("/mnt/sdcard/" + file)) == bytes) << file << " changed";
  }
  for (const char* folder : {"NOR", "DSM"}) {
    for (const auto& entry : std::filesystem::directory_iterator(run.root().Path("/mnt/sdcard/" + std::string(folder)))) {
      const std::string name = entry.path().filename().string();
      if (std::regex_match(name, std::regex("^[0-9]{8}_[0-9]{6}_[A-Z]+\\.mp4$"))) ExpectRecording(entry.path().string());
    }
  }
  // Recording started again: a new minute file, closed at the power-off.
  const std::vector<std::string> again = Told(after, true);
  ASSERT_FALSE(again.empty()) << after;
  for (const std::string& file : again) {
    EXPECT_TRUE(std::find(cut.begin(), cut.end(), file) == cut.end()) << file << "\n" << after;
  }
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

}  // namespace
