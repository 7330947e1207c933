// The host-effects seam under a path root: recorded, never done.
#include "platform/host_effects.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/read_host_file.h"

namespace {

// Each test gets a temporary root with a .board folder and KORA7_ROOT pointing at it, so effects
// are written to files there. TearDown unsets the variable before deleting the folder.
class HostEffectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kora7-effects.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mRoot = pattern;
    std::filesystem::create_directories(mRoot + "/.board");
    setenv("KORA7_ROOT", mRoot.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KORA7_ROOT");
    std::filesystem::remove_all(mRoot);
  }
  std::string Read(const char* path) const { return ReadHostFile(mRoot + path); }

  std::string mRoot;
};

// Each request appends its own line, so three requests leave three lines in call order.
TEST_F(HostEffectsTest, PowerRequestsAreAppended) {
  EXPECT_TRUE(HostEffects::PowerOff());
  EXPECT_TRUE(HostEffects::Reboot());
  EXPECT_TRUE(HostEffects::PowerOff());
  EXPECT_EQ(Read(HostEffects::kPowerStatePath), "poweroff\nreboot\npoweroff\n");
}

// Setting the clock stores only its difference from the host clock, in whole seconds; an hour back
// gives -3600. BoardNow adds that difference to the host time, so it falls below hostBefore minus
// 3590, which leaves ten seconds' slack.
TEST_F(HostEffectsTest, ClockIsRecordedAsAnOffsetAndReadBack) {
  using std::chrono::seconds;
  const auto hostBefore = std::chrono::system_clock::now();
  EXPECT_EQ(HostEffects::ClockOffsetSeconds(), 0);
  ASSERT_TRUE(HostEffects::SetWallClock(hostBefore - seconds(3600)));
  EXPECT_EQ(HostEffects::ClockOffsetSeconds(), -3600);
  EXPECT_EQ(Read(HostEffects::kClockOffsetPath), "-3600\n");
  const auto board = HostEffects::BoardNow();
  EXPECT_LT(board, hostBefore - seconds(3590));
  // The host's clock did not move.
  EXPECT_GE(std::chrono::system_clock::now(), hostBefore);

  ASSERT_TRUE(HostEffects::SetWallClock(std::chrono::system_clock::from_time_t(1893456000)));  // 2030
  EXPECT_GE(std::chrono::system_clock::to_time_t(HostEffects::BoardNow()), 1893456000);
}

TEST_F(HostEffectsTest, UnreadableOffsetCountsAsNone) {
  // An offset file that does not parse as a number counts as no offset.
  std::ofstream(mRoot + HostEffects::kClockOffsetPath) << "garbage";
  EXPECT_EQ(HostEffects::ClockOffsetSeconds(), 0);
}

// Without a root, an x86_64 build refuses each effect instead of touching the host; other builds
// skip.
TEST(HostEffectsWithoutRootTest, NothingReachesTheHostOnThisBuild) {
  unsetenv("KORA7_ROOT");
#if defined(__x86_64__)
  EXPECT_FALSE(HostEffects::SetWallClock(std::chrono::system_clock::from_time_t(0)));
  EXPECT_FALSE(HostEffects::PowerOff());
  EXPECT_FALSE(HostEffects::Reboot());
#else
  GTEST_SKIP() << "the real calls exist on the box's build";
#endif
}

}  // namespace
