// The time source of every class whose behaviour depends on time. Intervals,
// time-outs, rate limits and debounces use the steady clock; the wall clock
// only stamps files, frames and logs. Tests hand such classes a clock they
// drive (tests/support/fake_clock.h).
#ifndef MAIN_KORA_CLOCK_H_
#define MAIN_KORA_CLOCK_H_

#include <chrono>

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual SteadyTime SteadyNow() const = 0;
  virtual WallTime WallNow() const = 0;
  // Waits for `duration` (a driven clock advances instead).
  virtual void SleepFor(std::chrono::nanoseconds duration) const = 0;

  // Seconds of the steady clock, for code that counts in whole seconds.
  long long SteadySeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(SteadyNow().time_since_epoch()).count();
  }

  // The process's real clock.
  static Clock& System();
};

#endif  // MAIN_KORA_CLOCK_H_
