/*
 * Gives the wall time as a timeval from an installed Clock, falling back to the system clock. Use
 * swaps the installed clock, and UseBoardClock installs the board's clock on a simulated board
 * only.
 */
#include "platform/platform_clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include "main/kora/base/clock.h"
#include "platform/board_clock.h"
#include "platform/path_root.h"

namespace {
std::atomic<const Clock*> g_clock{nullptr};
}  // namespace

timeval PlatformClock::WallNow() {
  const Clock* installed = g_clock.load(std::memory_order_acquire);
  const Clock& clock = installed != nullptr ? *installed : Clock::System();
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(clock.WallNow().time_since_epoch());
  timeval now{};
  // 1,500,000 µs splits into tv_sec 1 and tv_usec 500000.
  now.tv_sec = static_cast<time_t>(since.count() / 1000000);
  now.tv_usec = static_cast<suseconds_t>(since.count() % 1000000);
  return now;
}

// The previous clock is returned so a caller can put it back.
const Clock* PlatformClock::Use(const Clock* clock) { return g_clock.exchange(clock, std::memory_order_acq_rel); }

void PlatformClock::UseBoardClock() {
  if (!PathRoot::IsSimulated()) return;
  static BoardClock* board = new BoardClock();  // never destroyed: threads may read it up to exit
  Clock::UseSystemWall(board);
}
