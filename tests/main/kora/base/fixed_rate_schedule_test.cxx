#include "main/kora/base/fixed_rate_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::SteadyTime kStart{seconds(1000)};
constexpr milliseconds kPeriod{100};
constexpr int kCatchUp = 10;

// Runs `runs` cycles, each ending `late` after it was due; the time when the
// last one ended.
Clock::SteadyTime RunLate(FixedRateSchedule* schedule, int runs, milliseconds late) {
  Clock::SteadyTime ended = kStart;
  for (int run = 0; run < runs; ++run) {
    ended = std::max(schedule->Due(), ended) + late;
    schedule->Advance(ended);
  }
  return ended;
}

TEST(FixedRateScheduleTest, LateWakeUpsDoNotAddUp) {
  // 300 cycles of 100 ms, every wake-up 10 ms (and then 60 ms) late: the
  // 301st is still due at 30.1 s, not at 33 s (or 48 s).
  for (milliseconds late : {milliseconds(0), milliseconds(10), milliseconds(60)}) {
    FixedRateSchedule schedule(kPeriod, kCatchUp, kStart);
    RunLate(&schedule, 300, late);
    EXPECT_EQ(schedule.Due(), kStart + milliseconds(30100)) << late.count() << " ms late";
  }
}

TEST(FixedRateScheduleTest, AShortStallIsCaughtUpByRunsBackToBack) {
  FixedRateSchedule schedule(kPeriod, kCatchUp, kStart);
  // The first run ends 0.5 s late: the next five are due by then.
  const Clock::SteadyTime ended = kStart + kPeriod + milliseconds(500);
  schedule.Advance(ended);
  EXPECT_EQ(schedule.Due(), kStart + 2 * kPeriod);
  for (int run = 0; run < 5; ++run) schedule.Advance(ended);
  EXPECT_EQ(schedule.Due(), kStart + 7 * kPeriod);
  EXPECT_GT(schedule.Due(), ended);
}

TEST(FixedRateScheduleTest, ALongStallCountsAgainFromItsEnd) {
  // Two seconds late (more than ten periods): one run, then a period on.
  FixedRateSchedule schedule(kPeriod, kCatchUp, kStart);
  const Clock::SteadyTime ended = kStart + kPeriod + seconds(2);
  EXPECT_EQ(schedule.Advance(ended), ended + kPeriod);
}

}  // namespace
