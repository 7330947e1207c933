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

  // The process's real clock. Its wall time is the host's unless a wall
  // clock was installed below (the platform installs the simulated board's,
  // which carries the time the device set on the board).
  static Clock& System();
  // Makes `wall`'s wall time that of System() (null: the host's again);
  // returns the one installed before. It must outlive its use.
  static const Clock* UseSystemWall(const Clock* wall);
};

#endif  // MAIN_KORA_CLOCK_H_
