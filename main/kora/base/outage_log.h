// OutageLog: one failure that a loop meets again and again (every frame,
// every request while a peer is gone, every put into a ring the consumer
// does not empty) is logged when it begins and once more, with its count,
// when it ends, instead of once per occurrence: a flood of identical lines
// would overwrite the persistent log's history of how it began.
//
//   if (mSendOutage.Failed()) Print("send failed ...");
//   ...
//   if (const uint64_t failures = mSendOutage.Ended()) Print("sent again after %llu failures", failures);
//
// By default the first success ends the outage. A failure that comes and
// goes (a ring that overflows every few frames while the encoder lags)
// takes a clock and a quiet time: only a success that comes when no failure
// was counted for that long ends the outage, so it is said once however
// often it flickers.
//
// Safe from any thread.
#ifndef MAIN_KORA_BASE_OUTAGE_LOG_H_
#define MAIN_KORA_BASE_OUTAGE_LOG_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "main/kora/base/clock.h"

class OutageLog {
 public:
  OutageLog() = default;
  OutageLog(const Clock& clock, std::chrono::nanoseconds quiet) : mClock(&clock), mQuiet(quiet) {}

  // Counts `count` failures; true for the first of an outage (the caller
  // logs it).
  bool Failed(uint64_t count = 1) {
    if (mClock != nullptr) mLastFailure.store(Now(), std::memory_order_relaxed);
    return mFailures.fetch_add(count, std::memory_order_relaxed) == 0;
  }
  // A success: the number of failures of the outage it ends (the caller
  // logs that it is over), 0 when there was none or it goes on (its quiet
  // time has not passed).
  uint64_t Ended() {
    if (mFailures.load(std::memory_order_relaxed) == 0) return 0;
    if (mClock != nullptr && Now() - mLastFailure.load(std::memory_order_relaxed) < mQuiet.count()) return 0;
    return mFailures.exchange(0, std::memory_order_relaxed);
  }
  bool InOutage() const { return mFailures.load(std::memory_order_relaxed) != 0; }

 private:
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(mClock->SteadyNow().time_since_epoch()).count();
  }

  const Clock* mClock = nullptr;
  std::chrono::nanoseconds mQuiet{0};
  std::atomic<uint64_t> mFailures{0};
  std::atomic<int64_t> mLastFailure{0};  // steady nanoseconds
};

#endif  // MAIN_KORA_BASE_OUTAGE_LOG_H_
