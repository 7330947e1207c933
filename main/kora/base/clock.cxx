/*
 * Provides the process clock behind Clock::System. Steady time and sleeping use the standard
 * library directly, and wall time comes from an installed clock when there is one.
 */
#include "main/kora/base/clock.h"

#include <atomic>
#include <thread>

namespace {

std::atomic<const Clock*> gSystemWall{nullptr};

class SystemClock : public Clock {
 public:
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override {
    // The acquire load pairs with the exchange in UseSystemWall, so a reader thread sees the
    // installed clock fully constructed.
    const Clock* wall = gSystemWall.load(std::memory_order_acquire);
    return wall != nullptr ? wall->WallNow() : std::chrono::system_clock::now();
  }
  void SleepFor(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& Clock::System() {
  static SystemClock* clock = new SystemClock();  // never destroyed: threads may outlive exit
  return *clock;
}

const Clock* Clock::UseSystemWall(const Clock* wall) {
  // Returns the previous clock so the caller can put it back.
  return gSystemWall.exchange(wall, std::memory_order_acq_rel);
}
