// kora7 on the simulated board with its cabin camera: the TV display comes
// up on the display driver's stand-in and the TV picture reaches its file.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/board_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

namespace {

using std::chrono::seconds;

TEST(BoardDisplayTest, TvPictureShowsTheCamera) {
  TestRoot root;
  BoardProcess board(root);
  board.SetEnv("KORA7_BOARD_DURATION", "30");  // a bound only: the test ends it
  board.SetEnv("KORA7_CAMERA", "1");
  board.SetEnv("KORA7_CAMERA_SIZE", "1280x720");
  ASSERT_TRUE(board.Start({TestPaths::Source("sim/board/run-board")}));
  ASSERT_TRUE(board.WaitForOutput("KORA VERSION", seconds(30))) << board.Output();
  EXPECT_EQ(board.Output().find("RDisplay initial error"), std::string::npos) << board.Output();
  EXPECT_NE(board.Output().find("disp osd 0 video 1"), std::string::npos) << board.Output();

  std::string picture;
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (picture.size() != 720u * 480u * 3 / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    picture = root.ReadFile("/.board/tv-screen.nv12");
  }
  ASSERT_EQ(picture.size(), 720u * 480u * 3 / 2);
  // The camera's test pattern, not an empty buffer: the luma varies.
  int lowest = 255;
  int highest = 0;
  for (size_t i = 0; i < 720u * 480u; i += 97) {
    lowest = std::min(lowest, static_cast<int>(static_cast<unsigned char>(picture[i])));
    highest = std::max(highest, static_cast<int>(static_cast<unsigned char>(picture[i])));
  }
  EXPECT_GT(highest - lowest, 50);

  const std::string driver = root.ReadFile("/dev/disp");
  EXPECT_NE(driver.find("output 2 mode 14 screen 720x480\n"), std::string::npos) << driver;
  EXPECT_TRUE(std::regex_search(driver, std::regex("layer 0 0 enable 1 zorder 2 alpha 1 255 window 0 0 720 480 "
                                                   "planes 0x[0-9a-f]+ 0x[0-9a-f]+ 0x0 sizes 720x480")))
      << driver;
  EXPECT_FALSE(board.Wait(std::chrono::milliseconds(0)).has_value()) << "kora7 lives";
}

TEST(BoardDisplayTest, NoCameraNoDisplay) {
  TestRoot root;
  BoardProcess board(root);
  board.SetEnv("KORA7_BOARD_DURATION", "30");
  board.SetEnv("KORA7_CAMERA", "0");
  ASSERT_TRUE(board.Start({TestPaths::Source("sim/board/run-board")}));
  ASSERT_TRUE(board.WaitForOutput("KORA VERSION", seconds(30))) << board.Output();
  EXPECT_NE(board.Output().find("Error Cam ... nit"), std::string::npos) << board.Output();
  EXPECT_EQ(root.ReadFile("/dev/disp"), "");
}

}  // namespace
