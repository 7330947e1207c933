// kora7 on a board root in its own namespaces, with the board's command
// executor: the signal path ends the real program, which powers off (only
// recorded under the root); SIGPIPE does not end it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/board_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Kora7SignalTest, PowerOffSignalEndsTheDeviceInOrder) {
  TestRoot root;
  BoardProcess device(root);
  ASSERT_TRUE(device.StartDevice());
  ASSERT_TRUE(device.WaitForOutput("KORA VERSION (v2.8.3)")) << device.Output();

  ASSERT_TRUE(device.Signal(SIGPIPE));
  EXPECT_FALSE(device.Wait(milliseconds(300)).has_value()) << device.Output();

  ASSERT_TRUE(device.Signal(SIGUSR1));
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value()) << device.Output();
  EXPECT_EQ(*status, SIGUSR1) << device.Output();
  const std::string output = device.Output();
  const size_t handler = output.find("Sig Handler SIGUSR1-POWEROFF ");
  const size_t warningStopped = output.find("[[NotifyMTh                          ]] stopping...");
  const size_t exitLine = output.find("KORA Signal(SIGUSR1-POWEROFF) exit.");
  const size_t ringSaved = output.find("LOGSAVE CRC", exitLine);
  ASSERT_NE(handler, std::string::npos) << output;
  ASSERT_NE(warningStopped, std::string::npos) << output;
  ASSERT_NE(exitLine, std::string::npos) << output;
  EXPECT_NE(ringSaved, std::string::npos) << output;
  EXPECT_LT(handler, warningStopped);
  EXPECT_LT(warningStopped, exitLine);
  EXPECT_EQ(root.ReadFile("/.board/power-state"), "poweroff\n");
  EXPECT_EQ(root.ReadFile("/sys/class/gpio_sw/PB14/data"), "1\n");
  EXPECT_EQ(root.ReadFile("/sys/class/gpio_sw/PB15/data"), "1\n");
}

// SIGTERM while the self-test checks the blank card: the shut-down waits for
// the check, the start-up stops there, and nothing it would have done later
// runs (it formatted and mounted the card, started the uevent listener and
// finished its start-up after "shut-down complete" before).
TEST(Kora7SignalTest, SignalDuringStartUpStopsItAtItsNextStep) {
  TestRoot root;
  BoardProcess device(root);
  ASSERT_TRUE(device.StartDevice());
  const auto checking = [&] { return root.ReadFile("/.board/executor.log").find("riduze") != std::string::npos; };
  ASSERT_TRUE(WaitUntil(checking, WaitBound())) << root.ReadFile("/.board/executor.log");
  ASSERT_TRUE(device.Signal(SIGTERM));
  const size_t signalled = root.ReadFile("/.board/executor.log").size();

  ASSERT_TRUE(device.WaitForOutput("KORA Signal(SIGTERM) exit.", WaitBound())) << device.Output();
  // The 30 s before the reboot give a start-up that carries on the time to
  // show itself; the executor's log is read while it still runs.
  std::string later;
  const auto ended = [&] {
    later = root.ReadFile("/.board/executor.log").substr(signalled);
    return device.Wait(milliseconds(0)).has_value();
  };
  ASSERT_TRUE(WaitUntil(ended, WaitBound())) << device.Output();
  const std::string output = device.Output();
  const size_t handler = output.find("Sig Handler SIGTERM");
  ASSERT_NE(handler, std::string::npos) << output;
  const std::string afterSignal = output.substr(handler);
  for (const char* step : {"Backup File Check", "dodaruz", "[DeviceUevent] Running ...", "KORA VERSION"}) {
    EXPECT_EQ(afterSignal.find(step), std::string::npos) << step << "\n" << afterSignal;
  }
  EXPECT_EQ(later.find("dodaruz"), std::string::npos) << later;
  EXPECT_EQ(later.find("mount"), std::string::npos) << later;
  EXPECT_EQ(root.ReadFile("/proc/mounts").find(root.Path("/mnt/sdcard")), std::string::npos);
}

}  // namespace
