// kora7 on the simulated board with its cabin camera: the TV display comes
// up on the display driver's stand-in and the TV picture reaches its file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>

#include "tests/support/board_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

constexpr size_t kScreenBytes = 720u * 480u * 3 / 2;

// The spread of the luma plane's levels over a sparse grid of a TV picture
// (0 for a flat picture or one of another size).
int LumaSpread(const std::string& picture) {
  if (picture.size() != kScreenBytes) return 0;
  int lowest = 255;
  int highest = 0;
  for (size_t i = 0; i < 720u * 480u; i += 97) {
    lowest = std::min(lowest, static_cast<int>(static_cast<unsigned char>(picture[i])));
    highest = std::max(highest, static_cast<int>(static_cast<unsigned char>(picture[i])));
  }
  return highest - lowest;
}

TEST(BoardDisplayTest, TvPictureShowsTheCamera) {
  TestRoot root;
  BoardProcess board(root);
  board.SetEnv("KORA7_CAMERA", "1");
  board.SetEnv("KORA7_CAMERA_SIZE", "1280x720");
  ASSERT_TRUE(board.StartBoard());
  ASSERT_TRUE(board.WaitForOutputWhileItGrows("KORA VERSION")) << board.Output();
  EXPECT_EQ(board.Output().find("RDisplay initial error"), std::string::npos) << board.Output();
  EXPECT_NE(board.Output().find("disp osd 0 video 1"), std::string::npos) << board.Output();

  // The camera's test pattern, not an empty buffer: the luma varies. The
  // first pictures may come before the camera's first frame (a blank
  // screen), the more so on a busy machine.
  std::string picture;
  WaitUntil([&] {
    picture = root.ReadFile("/.board/tv-screen.nv12");
    return LumaSpread(picture) > 50;
  }, WaitBound(), std::chrono::milliseconds(200));
  ASSERT_EQ(picture.size(), kScreenBytes);
  EXPECT_GT(LumaSpread(picture), 50);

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
  board.SetEnv("KORA7_CAMERA", "0");
  ASSERT_TRUE(board.StartBoard());
  ASSERT_TRUE(board.WaitForOutputWhileItGrows("KORA VERSION")) << board.Output();
  EXPECT_NE(board.Output().find("Error Cam ... nit"), std::string::npos) << board.Output();
  EXPECT_EQ(root.ReadFile("/dev/disp"), "");
}

}  // namespace
