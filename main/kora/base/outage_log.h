// OutageLog: one failure that a loop meets again and again (every frame,
// every request while a peer is gone) is logged when it begins and once
// more when it ends, instead of once per occurrence: a flood of identical
// lines would overwrite the persistent log's history of how it began.
//
//   if (mSendOutage.Failed()) Print("send failed ...");
//   ...
//   if (const uint64_t failures = mSendOutage.Ended()) Print("sent again after %llu failures", failures);
//
// Safe from any thread.
#ifndef MAIN_KORA_BASE_OUTAGE_LOG_H_
#define MAIN_KORA_BASE_OUTAGE_LOG_H_

#include <atomic>
#include <cstdint>

class OutageLog {
 public:
  // Counts a failure; true for the first of an outage (the caller logs it).
  bool Failed() { return mFailures.fetch_add(1, std::memory_order_relaxed) == 0; }
  // A success: the number of failures of the outage it ends (the caller
  // logs that it is over), 0 when there was none.
  uint64_t Ended() {
    if (mFailures.load(std::memory_order_relaxed) == 0) return 0;
    return mFailures.exchange(0, std::memory_order_relaxed);
  }
  bool InOutage() const { return mFailures.load(std::memory_order_relaxed) != 0; }

 private:
  std::atomic<uint64_t> mFailures{0};
};

#endif  // MAIN_KORA_BASE_OUTAGE_LOG_H_
