/*
 * Checks that the fake clock's steady and wall times move only through SleepFor, and both by the
 * same amount. Also checks that the system clock's SleepFor really waits.
 */
#include "main/kora/base/clock.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace {

TEST(ClockTest, FakeClockMovesOnlyWhenDriven) {
  FakeClock clock;
  const auto start = clock.SteadyNow();
  const auto wall = clock.WallNow();
  EXPECT_EQ(clock.SteadyNow(), start);
  clock.SleepFor(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.SteadyNow() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.WallNow() - wall, std::chrono::milliseconds(1500));
  // SteadySeconds is an absolute reading, so 1001 depends on the fake's starting point as well as
  // on the 1500 ms advanced.
  EXPECT_EQ(clock.SteadySeconds(), 1001);
}

TEST(ClockTest, SystemClockAdvances) {
  Clock& clock = Clock::System();
  const auto before = clock.SteadyNow();
  clock.SleepFor(std::chrono::milliseconds(5));
  // The check is at least 5 ms rather than exactly, because a real sleep may overrun.
  EXPECT_GE(clock.SteadyNow() - before, std::chrono::milliseconds(5));
}

}  // namespace
