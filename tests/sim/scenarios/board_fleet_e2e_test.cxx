// The fleet terminal on the simulated board, end to end: the real kora7
// reports to sim/fleet/fms_terminal.py on the serial line and on TCP, sends
// a picture of each warning, takes the clock from the terminal's tracker
// and reboots on the terminal's command; checked from outside (the
// account, the terminal's log and the pictures it put together, the
// executor's log, the recorded clock offset and power request).
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/sim/scenarios/account_text.h"
#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/picture_probe.h"
#include "tests/support/test_paths.h"

namespace {

using account_text::Count;
using account_text::InOrder;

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
  ASSERT_TRUE(run.Start(45.0));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();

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

  // The pictures the terminal put together are JPEGs of 784 x 441.
  const std::vector<std::string> pictures = FilesIn(run.root().Path("/.board/fleet"), "snapshot-");
  ASSERT_GE(pictures.size(), 2u) << fleet.substr(0, 4000);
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

}  // namespace
