// The start-up self-test on the simulated board (sim/board/run-board with
// its executor, GPS module and card): the service leaves its diagnosis
// state, the card is formatted on the first start and mounted, the board's
// clock is taken from GPS time. Without the GPS module the test fails and
// the service stays in diagnosis.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/board_process.h"
#include "tests/support/test_root.h"

namespace {

using namespace std::chrono_literals;

TEST(BoardSelfTest, TheBoardPassesItsSelfTest) {
  TestRoot root;
  BoardProcess board(root);
  board.SetEnv("KORA7_CAMERA", "1");
  ASSERT_TRUE(board.StartBoard());
  ASSERT_TRUE(board.WaitForOutput("DIAGNOSIS OK..")) << board.Output();
  const std::string output = board.Output();
  EXPECT_NE(output.find("fsck res : NEED FORMAT"), std::string::npos);  // a blank card on the first start
  EXPECT_NE(output.find("sid : rerorud"), std::string::npos);
  EXPECT_NE(output.find("[DeviceUevent] Running ..."), std::string::npos);
  EXPECT_NE(root.ReadFile("/proc/mounts").find(root.Path("/mnt/sdcard") + " vfat"), std::string::npos);
  EXPECT_TRUE(board.WaitForOutput("setting DeviceGps time ...")) << board.Output();
  EXPECT_TRUE(root.Exists("/.board/clock-offset"));
}

TEST(BoardSelfTest, WithoutTheGpsModuleTheServiceStaysInDiagnosis) {
  TestRoot root;
  BoardProcess board(root);
  board.SetEnv("KORA7_GPS", "0");
  board.SetEnv("KORA7_CAMERA", "1");
  ASSERT_TRUE(board.StartBoard());
  ASSERT_TRUE(board.WaitForOutput("KORA VERSION")) << board.Output();
  // 1 | 2 (test run) | 8 (GPS) on the service's first pass.
  ASSERT_TRUE(board.WaitForOutput("diagnosis_flag : [11]")) << board.Output();
  EXPECT_TRUE(board.WaitForOutput("DIAGNOSIS FAIL.."));
  std::this_thread::sleep_for(2s);
  const std::string output = board.Output();
  EXPECT_EQ(output.find("DIAGNOSIS OK.."), std::string::npos);
  EXPECT_EQ(output.find("[DeviceUevent] Running ..."), std::string::npos);
  // The card is ready all the same.
  EXPECT_NE(root.ReadFile("/proc/mounts").find(root.Path("/mnt/sdcard") + " vfat"), std::string::npos);
}

}  // namespace
