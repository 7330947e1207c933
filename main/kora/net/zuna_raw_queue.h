// ZunaRawQueue: one direction of the companion camera's byte tunnel, a
// queue of eth_raw_data records bounded at 500 (plus the one that made it
// overflow): when more than 500 are queued the oldest goes. Input longer
// than one record is split into records in order; empty input is ignored.
// Thread-safe; a waiter can block until a record arrives or it is woken.
#ifndef MAIN_KORA_NET_ZUNA_RAW_QUEUE_H_
#define MAIN_KORA_NET_ZUNA_RAW_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "main/kora/net/eth_raw_data.h"

class ZunaRawQueue {
 public:
  static constexpr size_t kLimit = 500;

  // `overflowLine`: the log line printed when the oldest record is dropped
  // (null: dropped silently).
  explicit ZunaRawQueue(const char* overflowLine = nullptr) : mOverflowLine(overflowLine) {}

  // Queues `length` bytes (in records of at most eth_raw_data::kCapacity);
  // length <= 0 or null data does nothing.
  void Push(const uint8_t* data, long length);
  // 1 and the oldest record moved into `out`, or 0 when empty.
  int Pop(eth_raw_data* out);
  void Clear();
  size_t Size() const;
  // Waits at most `bound` for a record (or Wake); true when one is queued.
  bool WaitForRecord(std::chrono::milliseconds bound);
  void Wake();

 private:
  const char* const mOverflowLine;
  mutable std::mutex mMutex;
  std::condition_variable mArrived;
  std::deque<eth_raw_data> mRecords;
  bool mWoken = false;
};

#endif  // MAIN_KORA_NET_ZUNA_RAW_QUEUE_H_
