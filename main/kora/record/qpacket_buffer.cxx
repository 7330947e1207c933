/*
 * A mutex-guarded deque of shared packets. Put appends at the back; Get, GetRelease and
 * GetPacketTimestamp work from the front; Check and Flush drop packets. Each method locks for its
 * whole body.
 */
#include "main/kora/record/qpacket_buffer.h"

#include <utility>

#include "main/kora/base/device_debug.h"
#include "platform/platform_clock.h"

bool QPacketBuffer::Put(QPacketPtr packet) {
  std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
  // Only a queue already over kMaxHeld refuses, so a put at exactly 1800 is taken.
  if (static_cast<int>(mQueue.size()) > kMaxHeld) return false;
  mQueue.push_back(std::move(packet));
  return true;
}

bool QPacketBuffer::Get(QPacketPtr& packet) {
  std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
  packet = mQueue.empty() ? nullptr : mQueue.front();
  return packet != nullptr;
}

bool QPacketBuffer::GetRelease(const QPacketPtr& packet) {
  std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
  if (mQueue.empty() || packet == nullptr || mQueue.front() != packet) return false;
  mQueue.pop_front();
  return true;
}

int QPacketBuffer::Size() {
  std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
  return static_cast<int>(mQueue.size());
}

std::vector<QPacketPtr> QPacketBuffer::Packets() {
  std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
  return std::vector<QPacketPtr>(mQueue.begin(), mQueue.end());
}

void QPacketBuffer::Flush() {
  // Declared before the lock, so it is destroyed after the lock is released. Freeing the packets
  // does not hold up other threads.
  std::deque<QPacketPtr> dropped;  // freed outside the lock
  std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
  dropped.swap(mQueue);
}

void QPacketBuffer::Check(int seconds) {
  const long keep = seconds * 1000L + kTrimSlackMs;
  std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
  while (!mQueue.empty()) {
    // Example: seconds 10 keeps 10,035 ms. A front at 100.000 s and a back at 110.050 s span
    // 10,050 ms, so the front is dropped.
    const long span = CaptureSpanMs(mQueue.front()->time, mQueue.back()->time);
    // A negative span (clock set back) also drops the front. At worst one packet remains, whose
    // span to itself is 0.
    if (span >= 0 && span <= keep) break;
    mQueue.pop_front();
  }
}

void QPacketBuffer::GetPacketTimestamp(timeval& time) {
  std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
  if (mQueue.empty()) {
    time = PlatformClock::WallNow();
    return;
  }
  DeviceDebug::Print(DeviceDebug::White, "Qu Size %d %s\n", static_cast<int>(mQueue.size()), "");
  // Non-key packets at the front are dropped until a key packet leads. With none, the queue ends
  // up empty.
  while (!mQueue.empty() && mQueue.front() != nullptr) {
    const QPacket& head = *mQueue.front();
    if (head.IsKey()) {
      time = head.time;
      DeviceDebug::Print(DeviceDebug::White, "[%d] getFile Name Time Stamp %ld.%ld%s\n", head.channel,
                         static_cast<long>(head.time.tv_sec), static_cast<long>(head.time.tv_usec), "");
      break;
    }
    mQueue.pop_front();
  }
  // Also covers the caller's time left in place when no key packet was found.
  if (time.tv_sec == 0) time = PlatformClock::WallNow();
}
