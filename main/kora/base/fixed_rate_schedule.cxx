/*
 * Advances the due time one period, restarting it after long lateness.
 */
#include "main/kora/base/fixed_rate_schedule.h"

Clock::SteadyTime FixedRateSchedule::Advance(Clock::SteadyTime now) {
  mDue += mPeriod;
  if (now - mDue > mCatchUp * mPeriod) mDue = now + mPeriod;
  return mDue;
}
