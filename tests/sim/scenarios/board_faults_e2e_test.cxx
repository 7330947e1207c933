// Faults from outside on a running board (the real kora7 and its peers in
// fresh namespaces): a peer killed by its PID, a signal in the middle of a
// warning. Checked from outside as before: the console, the LED pair, the
// vibrator's trigger, the disk audio, the persistent log ring.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/scenarios/account_text.h"
#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/log_ring_texts.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

namespace {

using account_text::Count;

constexpr char kMonitoring[] = "0x00000001 0x00000000";  // LED pair (red, green; 0 lit): green
constexpr char kFault[] = "0x00000000 0x00000001";       // red: a fault of the self-test
constexpr char kDrowsinessSound[] = "WARN/1000.wav";
// Long enough for a warning, the loss and ten seconds after it.
constexpr double kRunSeconds = 30;

std::string Fixture(const char* name) { return TestPaths::Source(std::string("tests/sim/scenarios/fixtures/") + name); }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The device's own stamp of a ring text ("number [YYYY-MM-DD HH:MM:SS] ..."),
// in seconds; -1 without one.
long long RingStamp(const std::string& text) {
  const size_t open = text.find('[');
  tm fields{};
  if (open == std::string::npos || strptime(text.c_str() + open + 1, "%Y-%m-%d %H:%M:%S", &fields) == nullptr) {
    return -1;
  }
  return static_cast<long long>(timegm(&fields));
}

// The LED pair's value at the end of the run and whether it changed to it
// after scenario time `after`.
bool LedsTurnedTo(const ScenarioRun& run, const std::string& value, double after) {
  const auto changes = run.LedChanges();
  if (changes.empty() || changes.back().value != value) return false;
  return changes.back().at - run.Zero().value_or(0) >= after;
}

// A peer that dies: the warnings it fed stop, the LEDs show a fault, and the
// device says so once.
struct LossCase {
  const char* name;
  const char* scenario;  // a scenario's name, or a fixture file (.txt)
  const char* peer;  // the board process killed (its comm)
  const char* logged;
  bool warning;  // a warning runs when the peer dies
  size_t linkLines;  // lines of the algorithm link's failures after the loss
};

class PeerLossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(PeerLossTest, MonitoringEndsWithAFaultAndNoStaleWarning) {
  const LossCase c = GetParam();
  const std::string scenario = c.scenario;
  ScenarioRun run(scenario.size() > 4 && scenario.substr(scenario.size() - 4) == ".txt" ? Fixture(c.scenario)
                                                                                        : scenario);
  // The run ends itself (a power-off request) after the checks.
  ASSERT_TRUE(run.Start(kRunSeconds));
  ASSERT_TRUE(run.WaitForZero(WaitBound())) << run.Account();
  ASSERT_TRUE(WaitUntil([&] { return run.Now() >= 6; }, WaitBound()));
  if (c.warning) {
    ASSERT_TRUE(WaitUntil([&] { return !run.SoundStarts(kDrowsinessSound).empty(); }, WaitBound())) << run.Account();
  }
  ASSERT_TRUE(WaitUntil([&] { return !run.LedChanges().empty() && run.LedChanges().back().value == kMonitoring; }))
      << run.Account();

  const pid_t peer = run.FindProcess(c.peer);
  ASSERT_GT(peer, 0) << c.peer;
  const double killedAt = run.Now();
  ASSERT_EQ(kill(peer, SIGKILL), 0);

  // Said once; the LEDs turn to the fault.
  ASSERT_TRUE(WaitUntil([&] { return run.KoraLog().find(c.logged) != std::string::npos; }, WaitBound()))
      << run.KoraLog();
  EXPECT_TRUE(WaitUntil([&] { return LedsTurnedTo(run, kFault, killedAt); }, WaitBound())) << run.Account();
  // Ten seconds on: no sound of the warning began after the loss (one in
  // flight may), and the motor is still.
  ASSERT_TRUE(WaitUntil([&] { return run.Now() >= killedAt + 10; }, WaitBound()));
  for (double start : run.SoundStarts(kDrowsinessSound)) EXPECT_LT(start, killedAt + 1.5) << run.Account();
  const auto vibrator = run.VibratorChanges();
  ASSERT_FALSE(vibrator.empty());
  EXPECT_EQ(vibrator.back().value, "none");
  EXPECT_EQ(Count(run.KoraLog(), "monitoring lost:"), 1u) << run.KoraLog();

  // The persistent log keeps its history: the link's failures are logged
  // once, not for every frame (about 44 lines a second before), and while
  // the link is down all its requests are one outage, one line (a line per
  // kind of request and per frame check before). Counted over the ten
  // seconds after the loss by the device's own stamps (the run's power-off
  // may be in the ring too on a slow machine). The link's lines from its
  // loss on: the first of the reader's close, the outage's line (a request
  // woken by the close, or sent after it, may say it before the reader
  // logs the close) and the loss being said; a request that timed out
  // before is no line of the loss. The shut-down's own lines are not the
  // link's failures.
  size_t afterLoss = 0;
  std::string linesAfterLoss;
  std::string linkLines;
  bool linkEnded = false;
  std::map<std::string, size_t> failures;  // message (without stamp and thread) -> times in the ring
  long long lostAt = -1;
  for (const std::string& text : LogRingTexts(run.root())) {
    // A line logged with newlines of its own ("...\n%s\n") reads back with
    // empty lines after it: no lines of their own, and without a stamp.
    if (text.empty()) continue;
    if (lostAt < 0 && text.find("monitoring lost:") != std::string::npos) lostAt = RingStamp(text);
    linkEnded = linkEnded || lostAt >= 0 || text.find("[DSMIPC_READ] read error") != std::string::npos ||
                text.find("algorithm link down") != std::string::npos;
    const bool shutDown = text.find("[KoraShutdown]") != std::string::npos;
    if (linkEnded && !shutDown && (lostAt < 0 || RingStamp(text) <= lostAt + 10)) {
      for (const char* link : {"IPC_VX_", "client fd invalid", "write fail", "input img faild", "LAST ERROR CODE",
                               "mIPCSharedMemPtr"}) {
        if (text.find(link) != std::string::npos) {
          linkLines += text + "\n";
          break;
        }
      }
    }
    if (lostAt < 0) continue;
    // The recorder lays the card out and starts on its own time; its
    // lines are no answer to the loss.
    const bool recorder = text.find("[RecordMnangerTh]") != std::string::npos;
    if (RingStamp(text) <= lostAt + 10 && !recorder) {
      ++afterLoss;
      linesAfterLoss += text + "\n";
    }
    for (const char* flood : {"client fd invalid", "writeIPC Err", "LAST ERROR CODE", "input img faild", "wait Timeout"}) {
      if (text.find(flood) != std::string::npos) ++failures[text.substr(text.find("] ", text.find("] ") + 2) + 2)];
    }
  }
  EXPECT_GE(lostAt, 0) << "the loss in the ring, with its stamp";
  for (const auto& [message, times] : failures) EXPECT_EQ(times, 1u) << message;
  EXPECT_LT(afterLoss, 60u) << "lines in the ring since the loss:\n" << linesAfterLoss;
  EXPECT_EQ(Count(linkLines, "\n"), c.linkLines) << "the link's lines since the loss:\n" << linkLines;
  if (c.linkLines > 0) {
    EXPECT_NE(linkLines.find("algorithm link down"), std::string::npos) << linkLines;
  }
  EXPECT_TRUE(run.Wait(WaitBound()).has_value()) << run.Account();

  // A lost link's outage lasts until the power-off: what it cost is said
  // once, by the shut-down, before its end.
  const std::string kora = run.KoraLog();
  const size_t cost = kora.find("requests failed while it was down");
  EXPECT_EQ(Count(kora, "requests failed while it was down"), c.linkLines > 0 ? 1u : 0u) << kora;
  if (c.linkLines > 0) {
    EXPECT_LT(cost, kora.find("KORA Signal(")) << kora;
    EXPECT_GT(cost, kora.find("DSM Manager DeinitDSM")) << kora;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerLossTest,
    ::testing::Values(
        LossCase{"algorithm_during_a_warning", "eyes-closed-for-good.txt", "algorithm", "monitoring lost: the algorithm link ended", true, 1},
        LossCase{"algorithm_while_attentive", "quiet", "algorithm", "monitoring lost: the algorithm link ended", false, 1},
        LossCase{"camera", "quiet", "sim_camera", "monitoring lost: the driver camera's capture ended", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGTERM while the motor pulses: the shut-down stops it (trigger "none")
// during the 30 s before the reboot; it kept pulsing ("timer") before.
TEST(SignalTest, ShutDownDuringAWarningStopsTheMotor) {
  ScenarioRun run(Fixture("eyes-closed-for-good.txt"));
  ASSERT_TRUE(run.Start(std::nullopt));
  ASSERT_TRUE(run.WaitForZero(WaitBound())) << run.Account();
  const auto trigger = [&] { return Trimmed(run.root().ReadFile("/sys/class/leds/vibrator/trigger")); };
  ASSERT_TRUE(WaitUntil([&] { return trigger() == "timer"; }, WaitBound())) << run.Account();
  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(WaitUntil([&] { return run.KoraLog().find("KORA Signal(SIGTERM) exit.") != std::string::npos; }))
      << run.KoraLog();
  EXPECT_TRUE(WaitUntil([&] { return trigger() == "none"; }, WaitBound())) << trigger();
  EXPECT_EQ(run.root().ReadFile("/.board/power-state"), "") << "still before the reboot";
  const auto ended = run.Wait(WaitBound());
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
}

// The vehicle's micro-controller dies while the driver drives: both serial
// lines hang up. kora7 goes on, and its serial links do not spin on the
// dead lines (their threads' processor time over the fifteen seconds after
// the loss stays small).
TEST(MicomLossTest, DeadLinesLeaveTheDeviceRunningAndIdle) {
  ScenarioRun run("drowsy");
  // The run ends itself (a power-off request) after the checks.
  ASSERT_TRUE(run.Start(45.0));
  ASSERT_TRUE(run.WaitForZero(WaitBound())) << run.Account();
  ASSERT_TRUE(WaitUntil([&] { return run.Account().find("vehicle: 60 km/h") != std::string::npos; }, WaitBound()))
      << run.Account();
  ASSERT_TRUE(WaitUntil([&] { return run.Now() >= 25; }, WaitBound()));
  const pid_t kora = run.FindProcess("kora7");
  const pid_t micom = run.FindProcess("sim_micom");
  ASSERT_GT(kora, 0);
  ASSERT_GT(micom, 0);
  const std::vector<std::string> links = {"SerialMicomTx", "SerialMicomRx"};
  const double before = ScenarioRun::ThreadsCpuSeconds(kora, links);
  const double killedAt = run.Now();
  ASSERT_EQ(kill(micom, SIGKILL), 0);

  ASSERT_TRUE(WaitUntil([&] { return run.Now() >= killedAt + 15; }, WaitBound()));
  const double used = ScenarioRun::ThreadsCpuSeconds(kora, links) - before;
  EXPECT_LT(used, 2.0) << "seconds of processor time on the dead lines";
  EXPECT_EQ(kill(kora, 0), 0) << "kora7 still runs";
  EXPECT_EQ(run.FindProcess("kora7"), kora);

  const auto ended = run.Wait(WaitBound());
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  EXPECT_NE(run.Account().find("shut-down: complete (SIGUSR1-POWEROFF)"), std::string::npos) << run.Account();
}

}  // namespace
