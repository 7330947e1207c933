// SecondTicker: ticks of the steady clock at most once a second, for a rule
// that counts to measure time but is looked at on passes that come at any
// rate (the service thread runs a pass once a second, and at once whenever
// an algorithm result wakes it: about ten a second with the camera on).
// Counting ticks instead of passes keeps such a rule in seconds.
#ifndef MAIN_KORA_BASE_SECOND_TICKER_H_
#define MAIN_KORA_BASE_SECOND_TICKER_H_

#include <optional>

#include "main/kora/base/clock.h"

class SecondTicker {
 public:
  explicit SecondTicker(const Clock& clock) : mClock(clock) {}

  // True on the first call after construction or Reset, then once per
  // whole second of the clock: a tick late by part of a second does not
  // delay the ones after it.
  bool Tick();
  // The next Tick is a tick again.
  void Reset() { mLast.reset(); }

 private:
  const Clock& mClock;
  std::optional<Clock::SteadyTime> mLast;
};

#endif  // MAIN_KORA_BASE_SECOND_TICKER_H_
