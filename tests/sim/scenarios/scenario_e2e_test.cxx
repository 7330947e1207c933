// The device's main job end to end: scenarios of sim/scenarios run headless
// on boards of their own (the real kora7, camera, algorithm, executor and
// system bus in fresh namespaces), checked only from outside: the account,
// the disk audio, the vibrator and LED files, D-Bus answers, the console
// and what is left running.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/board_process.h"

namespace {

using std::chrono::seconds;

// The start-up sounds: the player's own and the service thread's.
const std::vector<std::string> kStartupSounds = {"WARN/0001.wav", "WARN/0010.wav"};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each of `parts` appears in `text`, in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "\"" << part << "\" missing or out of order";
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

// dbus-send to the device's service on the board's system bus.
std::string AskService(const TestRoot& root, const std::string& request, int* status) {
  BoardProcess peer(root, false);
  peer.SetEnv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root.Path("/run/dbus/system_bus_socket"));
  if (!peer.Start({"/usr/bin/dbus-send", "--system", "--print-reply", "--reply-timeout=5000",
                   "--dest=kora7.method.servicemgr", "/kora7/method/objservicemgr", "kora7.method.get.read",
                   "string:" + request})) {
    *status = -1;
    return "";
  }
  *status = peer.Wait(seconds(20)).value_or(-1);
  return peer.Output();
}

TEST(ScenarioTest, QuietDriverRaisesNothingAndTheServiceAnswers) {
  ScenarioRun run("quiet");
  ASSERT_TRUE(run.Start(12.0));
  ASSERT_TRUE(run.WaitForZero(seconds(60))) << run.Account();
  // The service answers on D-Bus once the service thread runs.
  std::string reply;
  int status = -1;
  for (int attempt = 0; attempt < 20 && status != 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reply = AskService(run.root(), "get_video_live", &status);
  }
  EXPECT_EQ(status, 0) << reply;
  EXPECT_TRUE(Has(reply, "ver%2.8.3\n")) << reply;
  EXPECT_TRUE(Has(reply, "sid%250312A7KR0125\n")) << reply;

  const auto ended = run.Wait(seconds(120));
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  EXPECT_TRUE(Has(account, "D-Bus: kora7 answered \"get_video_live\"")) << account;
  EXPECT_FALSE(Has(account, "warning raised")) << account;
  EXPECT_TRUE(InOrder(account, {"start-up: algorithm connected", "scenario clock starts",
                                "a power-off request (SIGUSR1)", "shut-down: complete (SIGUSR1-POWEROFF)",
                                "kora7 ended with status 10", "nothing of the board runs any more"}))
      << account;

  // Nothing but the start-up sounds came out of the loudspeaker, and the
  // vibration motor never ran.
  EXPECT_EQ(run.SoundStarts("WARN/0010.wav").size(), 1u);
  EXPECT_TRUE(run.OtherSounds(kStartupSounds).empty());
  for (const ScenarioRun::Change& change : run.VibratorChanges()) EXPECT_EQ(change.value, "none") << change.at;
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

// SIGTERM (a service manager) and SIGINT (Ctrl-C) to the run: the device
// shuts down through its own signal path, in order, and reboots after its
// 30 s (recorded only); nothing of the board is left.
struct SignalCase {
  int number;
  const char* name;
  int status;
};

class ShutdownTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ShutdownTest, SignalEndsTheDeviceInOrder) {
  const SignalCase c = GetParam();
  ScenarioRun run("quiet");
  ASSERT_TRUE(run.Start(std::nullopt));
  ASSERT_TRUE(run.WaitForZero(seconds(60))) << run.Account();
  std::this_thread::sleep_for(seconds(2));
  ASSERT_FALSE(run.BoardNamespace().empty());
  ASSERT_TRUE(run.Signal(c.number));

  const auto ended = run.Wait(seconds(90));
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  const std::string name = c.name;
  EXPECT_TRUE(InOrder(account, {"shut-down: begins on " + name, "shut-down: complete (" + name + ")",
                                "power request recorded (not done): reboot",
                                "kora7 ended with status " + std::to_string(c.status),
                                "nothing of the board runs any more"}))
      << account;
  EXPECT_TRUE(InOrder(run.KoraLog(), {"Sig Handler " + name, "[NotifyMTh                          ]] stopping",
                                      "[RService                           ]] stopping", "DSM Manager DeinitDSM",
                                      "KORA Signal(" + name + ") exit.", "from Close Start to Close End"}))
      << run.KoraLog();
  EXPECT_EQ(run.root().ReadFile("/.board/power-state"), "reboot\n");
  EXPECT_EQ(run.root().ReadFile("/sys/class/gpio_sw/PB15/data"), "1\n");
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownTest,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM", 15}, SignalCase{SIGINT, "SIGINT", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
