// kora7-settings on a board root: it writes a scenario's settings into the
// flash through the device's settings code.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

namespace {

using std::chrono::seconds;

// The tool on a board root: what it writes, kora7's reader finds.
class SettingsToolTest : public ::testing::Test {
 protected:
  // Runs kora7-settings; its exit status, the output in `output`.
  int Tool(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    BoardProcess tool(root, false);
    std::vector<std::string> argv = {TestPaths::Program("kora7-settings")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    EXPECT_TRUE(tool.Start(argv));
    const auto status = tool.Wait();
    if (output != nullptr) *output = tool.Output();
    return status.value_or(-1);
  }

  TestRoot root;
};

TEST_F(SettingsToolTest, WrittenSettingsAreWhatTheDeviceReads) {
  ASSERT_EQ(Tool({"DSM.TestMode=1", "Miscellaneous.cam_blk_sound=1", "ETH.IP=10.9.8.7"}), 0);
  std::string output;
  ASSERT_EQ(Tool({"--get", "DSM.TestMode", "--get", "Miscellaneous.cam_blk_sound", "--get", "ETH.IP", "--get",
                  "DSM.Drowsiness.Enable"},
                 &output),
            0);
  EXPECT_NE(output.find("DSM.TestMode=1\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Miscellaneous.cam_blk_sound=1\n"), std::string::npos) << output;
  EXPECT_NE(output.find("ETH.IP=10.9.8.7\n"), std::string::npos) << output;
  // Untouched settings keep their defaults.
  EXPECT_NE(output.find("DSM.Drowsiness.Enable=1\n"), std::string::npos) << output;
}

TEST_F(SettingsToolTest, RefusedAssignmentWritesNothing) {
  const std::string before = root.ReadFile("/dev/mtd3");
  std::string output;
  EXPECT_EQ(Tool({"DSM.TestMode=1", "DSM.TestMode=7"}, &output), 2);
  EXPECT_NE(output.find("DSM.TestMode: 7 outside 0..1"), std::string::npos) << output;
  EXPECT_EQ(root.ReadFile("/dev/mtd3"), before);
}

TEST_F(SettingsToolTest, ValueTheReaderDerivesIsReported) {
  // On a fresh box the reader takes the absence alarm from the no-face
  // switch until the absence settings were saved once: 4 would not hold.
  std::string output;
  EXPECT_EQ(Tool({"Miscellaneous.absence_alarm=4"}, &output), 1);
  EXPECT_NE(output.find("Miscellaneous.absence_alarm=4 reads back as 0"), std::string::npos) << output;
  EXPECT_EQ(Tool({"Miscellaneous.absence_save=1", "Miscellaneous.absence_alarm=4"}), 0);
  ASSERT_EQ(Tool({"--get", "Miscellaneous.absence_alarm"}, &output), 0);
  EXPECT_NE(output.find("Miscellaneous.absence_alarm=4\n"), std::string::npos) << output;
}

TEST_F(SettingsToolTest, NeedsABoardRoot) {
  BoardProcess tool(root, false);
  ASSERT_TRUE(tool.Start({"/usr/bin/env", "-u", "KORA7_ROOT", TestPaths::Program("kora7-settings"), "DSM.TestMode=1"}));
  EXPECT_EQ(tool.Wait().value_or(-1), 2);
  EXPECT_NE(tool.Output().find("KORA7_ROOT is not set"), std::string::npos) << tool.Output();
}

}  // namespace
