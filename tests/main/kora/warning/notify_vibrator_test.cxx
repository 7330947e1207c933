// NotifyVibrator through the command runner and the simulated executor: the
// LED-class attribute files of the vibrator under the root.
#include "main/kora/warning/notify_vibrator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/executor_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

class NotifyVibratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(executor.Start()) << executor.Output();
  }

  std::string Attribute(const std::string& name) { return root.ReadFile("/sys/class/leds/vibrator/" + name); }
  // "cmdsystem" commands are answered before they have run: wait for the
  // file to show the value.
  std::string Settled(const std::string& name, const std::string& value) {
    WaitUntil([&] { return Attribute(name) == value; });
    return Attribute(name);
  }

  TestRoot root;
  ExecutorProcess executor{root};
};

TEST_F(NotifyVibratorTest, OnOffAndOneShotWriteTheAttributes) {
  NotifyVibrator vibrator;
  EXPECT_EQ(vibrator.GetClassname(), "NotifyVibrator");
  EXPECT_EQ(Attribute("trigger"), "none\n");

  vibrator.On(300, 200);
  EXPECT_EQ(Settled("trigger", "timer\n"), "timer\n");
  EXPECT_EQ(Settled("delay_off", "200\n"), "200\n");
  EXPECT_EQ(Settled("delay_on", "300\n"), "300\n");
  // In order, as commands without output, the paths under the root.
  ASSERT_TRUE(executor.WaitForLog("delay_on"));
  const std::string log = executor.Log();
  const std::string folder = "'" + root.path() + "/sys/class/leds/vibrator/";
  const size_t trigger = log.find("echo 'timer' > " + folder + "trigger'");
  const size_t off = log.find("echo 200 > " + folder + "delay_off'");
  const size_t on = log.find("echo 300 > " + folder + "delay_on'");
  ASSERT_NE(trigger, std::string::npos) << log;
  ASSERT_NE(off, std::string::npos) << log;
  ASSERT_NE(on, std::string::npos) << log;
  EXPECT_LT(trigger, off);
  EXPECT_LT(off, on);

  vibrator.Off();
  EXPECT_EQ(Settled("trigger", "none\n"), "none\n");

  vibrator.ZUNAShot();
  EXPECT_EQ(Settled("trigger", "oneshot\n"), "oneshot\n");
  EXPECT_EQ(Settled("invert", "1\n"), "1\n");
  vibrator.ZUNAOff(7);
  EXPECT_EQ(Settled("invert", "0\n"), "0\n");

  vibrator.ZUNAOn(1000, 500);
  EXPECT_EQ(Settled("trigger", "timer\n"), "timer\n");
  EXPECT_EQ(Settled("delay_off", "500\n"), "500\n");
  EXPECT_EQ(Settled("delay_on", "1000\n"), "1000\n");
}

}  // namespace
