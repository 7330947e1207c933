// A clock the test drives: time stands still until Advance (or SleepFor,
// which advances instead of waiting). Safe to read from several threads.
#ifndef TESTS_SUPPORT_FAKE_CLOCK_H_
#define TESTS_SUPPORT_FAKE_CLOCK_H_

#include <atomic>
#include <chrono>

#include "main/kora/base/clock.h"

class FakeClock : public Clock {
 public:
  // Starts at 1000 s of steady time (so "0 = never" stamps stay distinct)
  // and at the given wall time (seconds since the epoch).
  explicit FakeClock(long long wallSeconds = 1767225600)  // 2026-01-01 00:00:00 UTC
      : mSteady(std::chrono::nanoseconds(std::chrono::seconds(1000)).count()),
        mWall(std::chrono::nanoseconds(std::chrono::seconds(wallSeconds)).count()) {}

  SteadyTime SteadyNow() const override { return SteadyTime(Load(mSteady)); }
  WallTime WallNow() const override {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(Load(mWall)));
  }
  void SleepFor(std::chrono::nanoseconds duration) const override {
    const_cast<FakeClock*>(this)->Advance(duration);
  }

  void Advance(std::chrono::nanoseconds duration) {
    mSteady.fetch_add(duration.count());
    mWall.fetch_add(duration.count());
  }
  void SetWall(long long seconds) { mWall.store(std::chrono::nanoseconds(std::chrono::seconds(seconds)).count()); }

 private:
  static std::chrono::nanoseconds Load(const std::atomic<long long>& value) {
    return std::chrono::nanoseconds(value.load());
  }

  std::atomic<long long> mSteady;
  std::atomic<long long> mWall;
};

#endif  // TESTS_SUPPORT_FAKE_CLOCK_H_
