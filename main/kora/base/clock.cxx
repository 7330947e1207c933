#include "main/kora/base/clock.h"

#include <thread>

namespace {

class SystemClock : public Clock {
 public:
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  void SleepFor(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& Clock::System() {
  static SystemClock* clock = new SystemClock();  // never destroyed: threads may outlive exit
  return *clock;
}
