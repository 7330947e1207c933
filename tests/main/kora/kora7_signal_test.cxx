// kora7 on a board root in its own namespaces, with the board's command
// executor: the signal path ends the real program, which powers off (only
// recorded under the root); SIGPIPE does not end it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/support/board_process.h"
#include "tests/support/test_root.h"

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

}  // namespace
