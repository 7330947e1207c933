// FixedRateSchedule: the due times of a task run at a fixed rate (a thread's
// 100 ms cycle whose count measures time). Each run is due one period after
// the one before, not one period after the last run ended, so wake-ups that
// come late on a busy device do not add up: N runs span N periods. A run
// that comes more than `catchUp` periods late counts again from its own
// time instead of running every missed period back to back.
#ifndef MAIN_KORA_BASE_FIXED_RATE_SCHEDULE_H_
#define MAIN_KORA_BASE_FIXED_RATE_SCHEDULE_H_

#include <chrono>

#include "main/kora/base/clock.h"

class FixedRateSchedule {
 public:
  FixedRateSchedule(std::chrono::nanoseconds period, int catchUp, Clock::SteadyTime start)
      : mPeriod(period), mCatchUp(catchUp), mDue(start + period) {}

  // When the next run is due.
  Clock::SteadyTime Due() const { return mDue; }
  // A run ended at `now`: the next one's due time.
  Clock::SteadyTime Advance(Clock::SteadyTime now);

 private:
  const std::chrono::nanoseconds mPeriod;
  const int mCatchUp;
  Clock::SteadyTime mDue;
};

#endif  // MAIN_KORA_BASE_FIXED_RATE_SCHEDULE_H_
