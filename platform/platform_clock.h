// The wall clock the platform stand-ins stamp with (capture buffers). It is
// the system's real clock unless a test installs a clock it drives.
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
};

#endif  // PLATFORM_PLATFORM_CLOCK_H_
