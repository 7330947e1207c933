#include "main/kora/base/second_ticker.h"

#include <chrono>

bool SecondTicker::Tick() {
  constexpr std::chrono::seconds kSecond{1};
  const Clock::SteadyTime now = mClock.SteadyNow();
  if (!mLast) {
    mLast = now;
    return true;
  }
  const auto since = now - *mLast;
  if (since < kSecond) return false;
  // On time (within a second of the due tick): keep the one-second grid;
  // after a longer gap start a new grid from now.
  mLast = since < 2 * kSecond ? *mLast + kSecond : now;
  return true;
}
