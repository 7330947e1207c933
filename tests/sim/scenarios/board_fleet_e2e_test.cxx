// The fleet terminal on the simulated board, end to end: the real kora7
// reports to sim/fleet/fms_terminal.py on the serial line and on TCP, sends
// a picture of each warning, keeps one on the card's snapshot store and
// sends those on the terminal's request, takes the clock from the
// terminal's tracker and reboots on the terminal's command; with clips chosen, it sends a
// video clip of a warning made by the media library. Checked from outside
// (the account, the terminal's log and the pictures and clips it put
// together, read with ffprobe and ffmpeg, the executor's log, the recorded
// clock offset and power request).
#include <gtest/gtest.h>

#include <dirent.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/sim/scenarios/account_text.h"
#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/ffprobe_json.h"
#include "tests/support/media_probe.h"
#include "tests/support/picture_probe.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

namespace {

using account_text::Count;
using account_text::InOrder;
using account_text::InTimeOrder;

std::vector<std::string> FilesIn(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind(prefix, 0) == 0) names.push_back(folder + "/" + name);
    }
    closedir(dir);
  }
  return names;
}

TEST(BoardFleetTest, TheTerminalGetsStatusSettingsAPicturePerWarningAndSetsTheClock) {
  ScenarioRun run("fleet-fms");
  // No duration: the run ends once the terminal has every snapshot the
  // card's store kept (asked for 35 s in).
  ASSERT_TRUE(run.Start(std::nullopt));
  ASSERT_TRUE(run.WaitForZero()) << run.Account();
  const std::regex allStored(R"(fleet: stored snapshot record (\d+)/\1 )");
  const bool allFetched = WaitUntil([&] { return std::regex_search(run.Account(), allStored); },
                                 WaitBound() + std::chrono::seconds(35), std::chrono::milliseconds(250));
  ASSERT_TRUE(run.Signal(SIGUSR1));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  ASSERT_TRUE(allFetched) << account;

  // Five settings frames on each link, then status frames on both; a
  // picture of each warning (taken as the warning is decided, before its
  // sound is heard).
  EXPECT_TRUE(InOrder(account, {"fleet: settings frame 5/5 (serial)", "driver: eyes closed",
                                "fleet: snapshot drowsiness 784x441, ", "driver: distracted",
                                "fleet: snapshot distraction 784x441, ",
                                "fleet: terminal sends tracker 2026-12-13 08:59:30 UTC",
                                "fleet: the box acknowledges tracker packet 1 (result 1, crc ok)"}))
      << account;
  EXPECT_NE(account.find("fleet: settings frame 5/5 (TCP)"), std::string::npos) << account;
  EXPECT_NE(account.find("warning raised: drowsiness level 1"), std::string::npos) << account;
  EXPECT_NE(account.find("warning raised: distraction level 1"), std::string::npos) << account;
  // Every 100 ms after the work of a cycle: about ten a second of the
  // device's own time stamps, on both links.
  std::smatch rate;
  ASSERT_TRUE(std::regex_search(account, rate, std::regex(R"(fleet: status (\d+)/s, serial and TCP)"))) << account;
  EXPECT_GE(std::stoi(rate[1]), 5) << account;
  EXPECT_LE(std::stoi(rate[1]), 10) << account;

  // Every frame the terminal read was whole and its sums held; nothing
  // between frames.
  const std::string fleet = run.root().ReadFile("/.board/fleet.log");
  EXPECT_GT(Count(fleet, "sum ok"), 100u) << fleet.substr(0, 4000);
  for (const char* bad : {"sum BAD", "end BAD", "crc BAD", "size BAD", "skipped", "incomplete"}) {
    EXPECT_EQ(fleet.find(bad), std::string::npos) << bad;
  }

  // The card's snapshot store kept a picture of the drowsiness warning and
  // of the distraction (one every 10 s while it lasts): on the terminal's
  // request they come back oldest first, each whole in acknowledged blocks,
  // and are deleted from the store as they are.
  // A record that is missing shows with what kora7 said of the store's
  // pictures.
  const std::string storeLines =
      account_text::LinesWith(run.root().ReadFile("/.board/kora7.log"),
                              {"No buf Snapshot", "image read fail", "IPC_VX_GetSnapshot", "SNP ", "partial ",
                               "convertPos"});
  const size_t asked = account.find("fleet: terminal sends stored-snapshot request");
  ASSERT_NE(asked, std::string::npos) << account;
  std::smatch first;
  const std::string fetched = account.substr(asked);
  const std::regex drowsiness(R"(fleet: stored snapshot record 1/(\d+) drowsiness 784x441, )");
  ASSERT_TRUE(std::regex_search(fetched, first, drowsiness)) << account << storeLines;
  const int records = std::stoi(first[1]);
  EXPECT_GE(records, 2) << storeLines;
  for (int record = 2; record <= records; ++record) {
    EXPECT_NE(fetched.find("fleet: stored snapshot record " + std::to_string(record) + "/" + std::to_string(records) +
                           " distraction 784x441, "),
              std::string::npos)
        << account << storeLines;
  }

  // The pictures the terminal put together are JPEGs of 784 x 441.
  std::vector<std::string> pictures = FilesIn(run.root().Path("/.board/fleet"), "snapshot-");
  ASSERT_GE(pictures.size(), 2u) << fleet.substr(0, 4000);
  const std::vector<std::string> stored = FilesIn(run.root().Path("/.board/fleet"), "stored-");
  EXPECT_EQ(stored.size(), static_cast<size_t>(records)) << fleet.substr(0, 4000);
  pictures.insert(pictures.end(), stored.begin(), stored.end());
  for (const std::string& picture : pictures) {
    const auto info = ProbePicture(picture);
    ASSERT_TRUE(info.has_value()) << picture;
    EXPECT_EQ(info->width, 784) << picture;
    EXPECT_EQ(info->height, 441) << picture;
  }

  // The tracker's time set the clock once, through the executor.
  const std::string executor = run.root().ReadFile("/.board/executor.log");
  EXPECT_EQ(Count(executor, "tool date -u 2026.12.13-08:59:30"), 1u) << executor;
  EXPECT_TRUE(run.root().Exists("/.board/clock-offset"));
  EXPECT_NE(std::strtol(run.root().ReadFile("/.board/clock-offset").c_str(), nullptr, 10), 0);
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

TEST(BoardFleetTest, TheTerminalsRebootCommandRebootsTheBoard) {
  ScenarioRun run(TestPaths::Source("tests/sim/scenarios/fixtures/fleet-command-3.txt"));
  // No duration: the reboot ends the run.
  ASSERT_TRUE(run.Start(std::nullopt));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  // The shut-down ran to its end (the link's reader joined, the thread
  // that asked parked) and the reboot was recorded.
  EXPECT_TRUE(InOrder(account, {"fleet: settings frame 5/5 (serial)", "fleet: terminal sends command 3 (serial)",
                                "shut-down: begins on SIGQUIT", "shut-down: complete (SIGQUIT)",
                                "power request recorded (not done): reboot", "kora7 ended with status 3"}))
      << account;
  EXPECT_EQ(run.root().ReadFile("/.board/power-state"), "reboot\n");
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

// Luma of one decoded picture of a clip (640x480, `frame` counted from 0).
std::string ClipPicture(const std::string& path, int frame) {
  std::string gray;
  if (!RunTool("ffmpeg -nostdin -v error -i " + ShellQuoted(path) + " -vf 'select=eq(n\\," + std::to_string(frame) +
                   ")' -frames:v 1 -f rawvideo -pix_fmt gray -",
               &gray)) {
    return {};
  }
  return gray;
}

// Pixels darker than 16 in rows [top, bottom) from column `left` on.
int DarkPixels(const std::string& gray, int top, int bottom, int left) {
  constexpr int kWidth = 640;
  int dark = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < kWidth; ++x) dark += static_cast<uint8_t>(gray[y * kWidth + x]) < 16 ? 1 : 0;
  }
  return dark;
}

TEST(BoardFleetTest, ADrowsinessWarningGivesTheTerminalAClipWithSoundAndOverlay) {
  ScenarioRun run("fleet-clip");
  // No duration: the run ends once the terminal has the clip.
  ASSERT_TRUE(run.Start(std::nullopt));
  ASSERT_TRUE(run.WaitForZero()) << run.Account();
  const std::string fleetFolder = run.root().Path("/.board/fleet");
  const bool received = WaitUntil([&] { return !FilesIn(fleetFolder, "clip-").empty(); },
                                  WaitBound() + std::chrono::seconds(60));
  ASSERT_TRUE(run.Signal(SIGUSR1));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  ASSERT_TRUE(received) << account;

  // One clip in the library's folder, told once ffprobe could read it.
  const std::vector<std::string> clips = FilesIn(run.root().Path("/tmp/vclip"), "");
  std::vector<std::string> mp4s;
  for (const std::string& clip : clips) {
    if (clip.size() > 4 && clip.compare(clip.size() - 4, 4, ".mp4") == 0) mp4s.push_back(clip);
  }
  ASSERT_EQ(mp4s.size(), 1u) << account;
  const std::string clip = mp4s[0];
  const std::string name = clip.substr(clip.rfind('/') + 1);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}_\d{6}\.mp4)"))) << name;

  // 150 pictures of 640x480 starting with a key frame, with the cabin's
  // sound beside them (22050 Hz mono AAC) over the same span. 150 frames of
  // the display's feed last 10 s at its 15 frames a second, longer when a
  // busy board shows fewer.
  const std::optional<VideoStreamProbe> video = ProbeVideoStream(clip);
  ASSERT_TRUE(video.has_value()) << clip;
  EXPECT_EQ(video->codec, "h264");
  EXPECT_EQ(video->width, 640);
  EXPECT_EQ(video->height, 480);
  EXPECT_EQ(video->frames, 150);
  const std::vector<int> keys = KeyFrameIndexes(clip);
  ASSERT_FALSE(keys.empty()) << clip;
  EXPECT_EQ(keys[0], 0);
  const nlohmann::json streams = FfprobeJson("-show_streams", clip)["streams"];
  double videoSeconds = 0;
  double audioSeconds = 0;
  int audioStreams = 0;
  for (const nlohmann::json& stream : streams) {
    if (stream.value("codec_type", "") == "video") videoSeconds = FfprobeSeconds(stream["duration"]);
    if (stream.value("codec_type", "") != "audio") continue;
    ++audioStreams;
    audioSeconds = FfprobeSeconds(stream["duration"]);
    EXPECT_EQ(stream.value("codec_name", ""), "aac");
    EXPECT_EQ(stream.value("sample_rate", ""), "22050");
    EXPECT_EQ(stream.value("channels", 0), 1);
  }
  EXPECT_EQ(audioStreams, 1) << streams.dump();
  EXPECT_GE(videoSeconds, 9.5);
  EXPECT_NEAR(audioSeconds, videoSeconds, 1.0);
  const double seconds = FfprobeSeconds(FfprobeJson("-show_format", clip)["format"]["duration"]);
  char told[96];
  std::snprintf(told, sizeof(told), "fleet clip: vclip/%s written, %.1f s", name.c_str(), seconds);
  EXPECT_TRUE(InTimeOrder(account, {"driver: eyes closed", "warning raised: drowsiness level 1", told})) << account;

  // The overlay: below its frame mark the camera's picture is no darker
  // than 32; the text's black outlines put many darker pixels into the
  // bottom band (rows 315 on, from column 4 of the scaled picture).
  const std::string picture = ClipPicture(clip, 75);
  ASSERT_EQ(picture.size(), 640u * 480u) << clip;
  EXPECT_GT(DarkPixels(picture, 315, 480, 4), 500);
  EXPECT_EQ(DarkPixels(picture, 60, 300, 0), 0);

  // The terminal put together the very same bytes on TCP.
  const std::vector<std::string> copies = FilesIn(fleetFolder, "clip-");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(run.root().ReadFile("/tmp/vclip/" + name),
            run.root().ReadFile("/.board/fleet/" + copies[0].substr(copies[0].rfind('/') + 1)));
  EXPECT_TRUE(std::regex_search(
      account, std::regex("fleet: clip events 0x[0-9a-f]{2}, \\d+ blocks, " +
                          std::to_string(std::filesystem::file_size(clip)) + " bytes")))
      << account;
  const std::string fleet = run.root().ReadFile("/.board/fleet.log");
  for (const char* bad : {"sum BAD", "size BAD", "incomplete"}) EXPECT_EQ(fleet.find(bad), std::string::npos) << bad;
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

}  // namespace
