#include "platform/platform_clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include "main/kora/base/clock.h"

namespace {
std::atomic<const Clock*> g_clock{nullptr};
}  // namespace

timeval PlatformClock::WallNow() {
  timeval now{};
  if (const Clock* clock = g_clock.load(std::memory_order_acquire)) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(clock->WallNow().time_since_epoch());
    now.tv_sec = static_cast<time_t>(since.count() / 1000000);
    now.tv_usec = static_cast<suseconds_t>(since.count() % 1000000);
    return now;
  }
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  now.tv_sec = real.tv_sec;
  now.tv_usec = static_cast<suseconds_t>(real.tv_nsec / 1000);
  return now;
}

const Clock* PlatformClock::Use(const Clock* clock) { return g_clock.exchange(clock, std::memory_order_acq_rel); }
