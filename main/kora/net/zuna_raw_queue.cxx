/*
 * A bounded record queue guarded by one mutex. Push splits its input, appends the pieces under the
 * lock and then wakes the waiters. Pop and Clear take from the front. WaitForRecord blocks on the
 * same condition until a record is queued or Wake is called.
 */
#include "main/kora/net/zuna_raw_queue.h"

#include <algorithm>
#include <cstring>

#include "main/kora/base/device_debug.h"

void ZunaRawQueue::Push(const uint8_t* data, long length) {
  if (data == nullptr || length <= 0) return;
  std::lock_guard<std::mutex> lock(mMutex);
  for (long at = 0; at < length;) {
    // With a capacity of C, for example, 2C+1 bytes become records of C, C and 1 bytes.
    const size_t piece = std::min<size_t>(static_cast<size_t>(length - at), eth_raw_data::kCapacity);
    // The check runs before each append: at 501 records the oldest is dropped, so the queue holds
    // at most 501 afterwards.
    if (mRecords.size() > kLimit) {
      if (mOverflowLine != nullptr) DeviceDebug::Print(DeviceDebug::Red, "%s\n", mOverflowLine);
      mRecords.pop_front();
    }
    eth_raw_data& record = mRecords.emplace_back();
    record.length = static_cast<uint16_t>(piece);
    std::memcpy(record.data, data + at, piece);
    at += static_cast<long>(piece);
  }
  mArrived.notify_all();
}

int ZunaRawQueue::Pop(eth_raw_data* out) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mRecords.empty() || out == nullptr) return 0;
  *out = mRecords.front();
  mRecords.pop_front();
  return 1;
}

void ZunaRawQueue::Clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mRecords.clear();
}

size_t ZunaRawQueue::Size() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRecords.size();
}

bool ZunaRawQueue::WaitForRecord(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mMutex);
  mArrived.wait_for(lock, bound, [this] { return !mRecords.empty() || mWoken; });
  // Resetting the flag makes one Wake end one wait, not every later one.
  mWoken = false;
  return !mRecords.empty();
}

void ZunaRawQueue::Wake() {
  std::lock_guard<std::mutex> lock(mMutex);
  mWoken = true;
  mArrived.notify_all();
}
