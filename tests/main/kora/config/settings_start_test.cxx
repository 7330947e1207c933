// kora7 started on a board root loads its settings from the flash files and
// prints the dump.
#include <gtest/gtest.h>

#include <string>

#include "main/kora/config/mtd_ctrl.h"
#include "tests/support/board_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_bound.h"

namespace {

TEST(SettingsStartTest, DeviceLoadsStoredSettingsAndPrintsTheDump) {
  TestRoot root;
  std::string text = R"({"DSM":{"SoundLevel":2,"WorkingSpeed":3},"VSTREAM":{"MODEL":"BoardCam"}})";
  text.push_back('\0');
  MTDCtrl mtd;
  ASSERT_TRUE(mtd.MTDWriteConfig(reinterpret_cast<unsigned char*>(&text[0]), static_cast<int>(text.size())));

  BoardProcess device(root);
  ASSERT_TRUE(device.StartDevice());
  ASSERT_TRUE(device.WaitForOutput("SERIAL NUMBER : 25030c41074b520119")) << device.Output();
  const std::string output = device.Output();
  EXPECT_NE(output.find("Flash data find at /dev/mtd1 : 00/08"), std::string::npos);
  EXPECT_NE(output.find("Flash data find at /dev/mtd3 : 00/08"), std::string::npos);
  EXPECT_NE(output.find("SOUND LEVEL              \x1b[0m2    "), std::string::npos) << output;
  // Working-speed code 3 in km/h.
  EXPECT_NE(output.find("DETECT SPEED             \x1b[0m25   "), std::string::npos);
  EXPECT_NE(output.find("MODEL          \x1b[0mBoardCam\n"), std::string::npos);
  EXPECT_NE(output.find("password=****_"), std::string::npos);
  EXPECT_EQ(output.find("qZmrtek3"), std::string::npos);
  // The dump follows the start-up banners.
  EXPECT_LT(output.find("KORA VERSION"), output.find("CONFIGURATION FEATURES"));
}

// Nothing stored (erased flash): the record's own defaults name a sound for
// the covered lens and for the absent driver, as a stored text without
// those keys does (both had no file: two "failed to open wave file" lines
// with an empty name on every start).
TEST(SettingsStartTest, ANeverConfiguredBoxHasItsCoveredLensAndAbsenceSounds) {
  TestRoot root;
  BoardProcess device(root);
  ASSERT_TRUE(device.StartDevice());
  ASSERT_TRUE(device.WaitForOutput("KORA VERSION", WaitBound())) << device.Output();
  ASSERT_TRUE(device.WaitForOutput("sound level:", WaitBound())) << device.Output();
  const std::string output = device.Output();
  EXPECT_EQ(output.find("No file or no mode specified"), std::string::npos) << output;
  EXPECT_EQ(output.find("failed to open wave file"), std::string::npos) << output;
}

}  // namespace
