// What happens to the board's devices, end to end: scenarios that drive a
// GPS route, heat the board, press a button and switch the ignition off,
// played into the real kora7 on boards of their own (sim/devices, sim_gps),
// checked from outside: the account, the disk audio, the executor's log,
// the recorded clock offset and power request.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "tests/sim/scenarios/account_text.h"
#include "tests/sim/scenarios/scenario_run.h"

namespace {

using account_text::Has;
using account_text::InOrder;

// From the algorithm's analysis of the first frame that shows the closed
// eyes to the warning's first sample (as the scenario tests of the driver's
// warnings bound it).
constexpr double kSoundBound = 1.5;

TEST(BoardEventsTest, GpsDriveMovesTheVehicleWarnsAndSetsTheClock) {
  ScenarioRun run("gps-drive");
  const time_t started = std::time(nullptr);
  ASSERT_TRUE(run.Start(68.0));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();

  // The route starts at 15 s; the eyes close at 60 s, at 60 km/h: the
  // drowsiness sound, and nothing of it before.
  const std::vector<double> starts = run.SoundStarts("WARN/1000.wav");
  ASSERT_FALSE(starts.empty()) << account;
  const double known = run.StateKnownAt(60);
  EXPECT_GE(starts.front(), 60 - ScenarioRun::kEarlyPlacement) << account;
  EXPECT_LE(starts.front(), known + kSoundBound) << "known at " << known << "\n" << account;
  EXPECT_TRUE(InOrder(account, {"GPS: now 0 km/h", "scenario clock starts", "GPS: now 60 km/h",
                                "driver: eyes closed", "warning raised: drowsiness level 1"}))
      << account;

  // The clock was set once, from the GPS's time: the account tells the time
  // the executor was asked to set. The module sends the host's UTC, so that
  // time lies between the run's start and the moment the board recorded its
  // offset (the offset file's time), and the offset is that time against the
  // host's second then: however late a loaded machine made the request.
  const std::string executor = run.root().ReadFile("/.board/executor.log");
  std::smatch date;
  ASSERT_TRUE(std::regex_search(executor, date,
                                std::regex(R"(tool date -u (\d{4})\.(\d\d)\.(\d\d)-(\d\d):(\d\d):(\d\d))")))
      << executor;
  const std::string told = "GPS: clock set to " + date[1].str() + "-" + date[2].str() + "-" + date[3].str() + " " +
                           date[4].str() + ":" + date[5].str() + ":" + date[6].str() + " UTC";
  EXPECT_TRUE(Has(account, told)) << told << "\n" << account;
  EXPECT_EQ(std::regex_search(date.suffix().str(), std::regex(R"(tool date -u )")), false) << executor;
  std::tm asked = {};
  asked.tm_year = std::stoi(date[1]) - 1900;
  asked.tm_mon = std::stoi(date[2]) - 1;
  asked.tm_mday = std::stoi(date[3]);
  asked.tm_hour = std::stoi(date[4]);
  asked.tm_min = std::stoi(date[5]);
  asked.tm_sec = std::stoi(date[6]);
  const long long set = timegm(&asked);
  struct stat recorded {};
  ASSERT_EQ(stat(run.root().Path("/.board/clock-offset").c_str(), &recorded), 0);
  const long long recordedAt = recorded.st_mtim.tv_sec;
  EXPECT_GE(set, static_cast<long long>(started)) << "a time from before the run";
  EXPECT_LE(set, recordedAt) << "a time from after the clock was set";
  const long long offset = std::strtoll(run.root().ReadFile("/.board/clock-offset").c_str(), nullptr, 10);
  // The host's second was read just before the file was written: the same
  // one, or one apart where a second began in between (file times come from
  // the kernel's coarse clock, a tick behind at most).
  EXPECT_GE(offset, set - recordedAt - 1) << run.root().ReadFile("/.board/clock-offset");
  EXPECT_LE(offset, set - recordedAt + 1) << run.root().ReadFile("/.board/clock-offset");
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

TEST(BoardEventsTest, OverheatPowersTheBoardOffThroughTheShutDown) {
  ScenarioRun run("overheat");
  // No duration: the device ends the run itself.
  ASSERT_TRUE(run.Start(std::nullopt));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  // The player logs each reading before the device can see it: the
  // device's reading comes after it.
  EXPECT_TRUE(InOrder(account, {"self-test: passed, monitoring", "heat 110 \u00b0C", "temperature 110 \u00b0C",
                                "heat 125 \u00b0C", "temperature 125 \u00b0C", "overheated: power-off",
                                "shut-down: complete (SIGUSR2-REBOOT)", "power request recorded (not done): poweroff",
                                "kora7 ended with status 12", "through its shut-down (poweroff, recorded)",
                                "nothing of the board runs any more"}))
      << account;
  // 110 degrees is below the alarm: no power-off before the 125.
  EXPECT_FALSE(InOrder(account, {"overheated: power-off", "heat 125"})) << account;
  EXPECT_EQ(run.root().ReadFile("/.board/power-state"), "poweroff\n");
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

TEST(BoardEventsTest, IgnitionOffAfterAButtonPowersTheBoardOff) {
  ScenarioRun run("ignition-off");
  ASSERT_TRUE(run.Start(std::nullopt));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  EXPECT_TRUE(InOrder(account, {"self-test: passed, monitoring", "button 3 pressed", "kora7: button 3",
                                "ignition off", "ignition off: power-off", "shut-down: complete (SIGUSR1-POWEROFF)",
                                "power request recorded (not done): poweroff", "kora7 ended with status 10",
                                "nothing of the board runs any more"}))
      << account;
  EXPECT_EQ(run.root().ReadFile("/.board/power-state"), "poweroff\n");
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

}  // namespace
