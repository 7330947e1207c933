// The wall clock the platform stand-ins stamp with (capture buffers): the
// wall time of Clock::System() (on the simulated board the board's clock)
// unless a test installs a clock it drives.
#ifndef PLATFORM_PLATFORM_CLOCK_H_
#define PLATFORM_PLATFORM_CLOCK_H_

#include <sys/time.h>

class Clock;

class PlatformClock {
 public:
  static timeval WallNow();
  // Installs `clock` (null: the real clock again); returns the one before.
  // The clock must outlive its use.
  static const Clock* Use(const Clock* clock);
  // Under a path root, makes the simulated board's clock (BoardClock: the
  // host's plus the offset the board recorded) the wall time of
  // Clock::System(); without a root (on the box) nothing changes. The
  // device's programs call it first thing.
  static void UseBoardClock();
};

#endif  // PLATFORM_PLATFORM_CLOCK_H_
