// The CAN path end to end on boards of their own: the simulated
// micro-controller on /dev/ttyVMS0 and the CAN bus stand-in against the real
// kora7 (its slcand made by the executor, "DeviceMicom" and "DeviceCan"),
// checked from outside: the account, the status frames the micro-controller
// read back from the bus (its log, on the monotonic clock the camera's
// scenario zero shares), the disk audio, the power request and the board
// driver's file.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/scenarios/account_text.h"
#include "tests/sim/scenarios/scenario_run.h"

namespace {

using account_text::Has;
using account_text::InOrder;
using account_text::Count;

// A status pair the simulated micro-controller read from the bus: its
// scenario time and flags.
struct StatusPair {
  double at;
  std::string flags;
};

std::vector<StatusPair> StatusPairs(const ScenarioRun& run) {
  std::vector<StatusPair> pairs;
  const double zero = run.Zero().value_or(0);
  std::istringstream log(run.root().ReadFile("/.board/micom.log"));
  std::string line;
  while (std::getline(log, line)) {
    double at = 0;
    char rest[256] = {};
    if (std::sscanf(line.c_str(), "%lf status %255[^;]", &at, rest) == 2) pairs.push_back({at - zero, rest});
  }
  return pairs;
}

TEST(CanPathTest, StatusFramesFollowTheSpeedFramesWithTheDrowsiness) {
  ScenarioRun run("can-drive");
  ASSERT_TRUE(run.Start(18.0));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  EXPECT_TRUE(Has(account, "micro-controller: link up (version 2.4)")) << account;
  EXPECT_TRUE(Has(account, "micro-controller: 12.0 V, ignition on")) << account;
  EXPECT_TRUE(Has(account, "vehicle: 60 km/h, belt")) << account;
  EXPECT_TRUE(Has(account, "CAN: status frames")) << account;
  EXPECT_FALSE(Has(account, "CAN time-out")) << account;
  // The device heard the speed: the closure at 60 km/h is warned.
  EXPECT_FALSE(run.SoundStarts("WARN/1000.wav").empty()) << account;

  const std::vector<StatusPair> pairs = StatusPairs(run);
  ASSERT_FALSE(pairs.empty()) << account;
  // Paced by the speed frames (every 20 ms): a pair per 100 ms at most,
  // pairs in every second while the speed frames flow, and more than a
  // timer of a second would give. How many more is the machine's to say:
  // three loaded boards on two cores gave 4 in one second.
  size_t steady = 0;
  std::set<int> secondsWithPairs;
  for (const StatusPair& pair : pairs) {
    if (pair.at < 10 || pair.at >= 15) continue;
    ++steady;
    secondsWithPairs.insert(static_cast<int>(pair.at));
  }
  EXPECT_EQ(secondsWithPairs.size(), 5u) << account;
  EXPECT_GE(steady, 10u) << account;
  EXPECT_LE(steady, 51u) << account;
  // The drowsiness flag while the closure at 5 s is warned, not before.
  bool drowsy = false;
  for (const StatusPair& pair : pairs) {
    const bool flagged = Has(pair.flags, "drowsiness");
    if (pair.at < 4.5) {
      EXPECT_FALSE(flagged) << pair.at << " " << pair.flags;
    }
    drowsy = drowsy || (flagged && pair.at >= 5 && pair.at < 12);
  }
  EXPECT_TRUE(drowsy) << run.root().ReadFile("/.board/micom.log");
  // The start brought the adapter's interface up, as a box's does.
  const std::string executor = run.root().ReadFile("/.board/executor.log");
  EXPECT_TRUE(Has(executor, "status=0 text=ifconfig can0 up")) << executor;
  EXPECT_EQ(run.root().ReadFile("/.board/can/can0/operstate"), "up\n");
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

TEST(CanPathTest, IgnitionOffPowersTheBoardOffOnce) {
  ScenarioRun run("can-ignition-off");
  ASSERT_TRUE(run.Start(std::nullopt));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  EXPECT_TRUE(InOrder(account, {"self-test: passed, monitoring", "micro-controller: 12.0 V, ignition off",
                                "kora7: ignition off for 10 s, power-off (none)", "shut-down: super-capacitor cut",
                                "power request recorded (not done): poweroff", "nothing of the board runs any more"}))
      << account;
  EXPECT_EQ(Count(account, "power-off (none)"), 1u) << account;
  EXPECT_EQ(Count(run.KoraLog(), "Sig Handler"), 1u) << run.KoraLog();
  // Only power-offs were asked for (the CAN path asks once right after the
  // super-capacitor cut, which ends a box; the board records it and goes on).
  const std::string power = run.root().ReadFile("/.board/power-state");
  EXPECT_FALSE(power.empty());
  EXPECT_EQ(Count(power, "poweroff\n") * std::string("poweroff\n").size(), power.size()) << power;
  EXPECT_TRUE(Has(run.root().ReadFile("/dev/vexar"), "\n0x00004D0C\n")) << run.root().ReadFile("/dev/vexar");
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

TEST(CanPathTest, AnOpenBeltAtSpeedIsWarned) {
  ScenarioRun run("belt-open");
  ASSERT_TRUE(run.Start(22.0));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  EXPECT_TRUE(Has(account, "vehicle: 60 km/h, belt")) << account;
  const std::vector<double> starts = run.SoundStarts("WARN/2020.wav");
  ASSERT_FALSE(starts.empty()) << account;
  // Buckled until 10 s: nothing before.
  EXPECT_GE(starts.front(), 10 - ScenarioRun::kEarlyPlacement) << account;
  EXPECT_TRUE(Has(account, "warning raised: no seat belt")) << account;
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

}  // namespace
