// The interlock program as started on the device: its arguments, and its
// wait for kora7's legacy server before anything else starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/interlock/common/interlock_test_frames.h"
#include "tests/interlock/daemon/daemon_rig.h"
#include "tests/support/board_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

namespace {

TEST(InterlockProgramTest, AnyArgumentCountButNoneOrTwoIsRefused) {
  TestRoot root;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"2"}, std::vector<std::string>{"2", "1", "0"}}) {
    BoardProcess program(root, false);
    std::vector<std::string> argv = {TestPaths::Program("interlock")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ASSERT_TRUE(program.Start(argv));
    EXPECT_EQ(program.Wait(), 255);
    EXPECT_NE(program.Output().find("interlock argc is invaild!!"), std::string::npos);
  }
}

TEST(InterlockProgramTest, ItWaitsForKora7BeforeItServes) {
  MakeEth0();
  TestRoot root;
  BoardProcess program(root, false);
  ASSERT_TRUE(program.Start({TestPaths::Program("interlock")}));
  // Nothing answers on 38813 yet: the daemon keeps trying and serves nothing.
  ASSERT_TRUE(WaitUntil([] { return Exchange(TestFrame(14, {})).empty(); }));
  EXPECT_TRUE(program.running());

  LegacyStandIn standIn(root);
  ASSERT_TRUE(standIn.Start());
  ASSERT_TRUE(WaitUntil([&standIn] { return standIn.RawLines() == std::vector<std::string>{"30"}; }));
  ASSERT_TRUE(program.WaitForOutput("Send Ok 5"));
  const Bytes reply = TestFrame(14, {0, 0, 0, 0, 0, 2, 8, 3, 0, 0, 1, 2}, 2001, 4001);
  standIn.SetReply(14, {reply});
  ASSERT_TRUE(WaitUntil([&reply] { return Exchange(TestFrame(14, {})) == reply; }));
  EXPECT_TRUE(program.running());
}

}  // namespace
