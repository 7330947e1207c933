/*
 * Keeps each frame as its own byte vector in a deque guarded by mLock, so Push and Pop can run on
 * different threads; Pop copies out the front frame and removes it.
 */
#include "main/kora/fleet/tpacket_queue.h"

#include <cstring>

bool TPacketQueue::Push(const uint8_t* data, size_t size, bool* droppedOldest) {
  if (droppedOldest != nullptr) *droppedOldest = false;
  if (data == nullptr || size == 0 || size > TPacket::kCapacity) return false;
  std::lock_guard<std::mutex> lock(mLock);
  // The oldest frame is dropped before the new one is appended, so the count never passes mLimit.
  if (mFrames.size() >= mLimit) {
    mFrames.pop_front();
    if (droppedOldest != nullptr) *droppedOldest = true;
  }
  mFrames.emplace_back(data, data + size);
  return true;
}

bool TPacketQueue::Pop(TPacket* out) {
  std::lock_guard<std::mutex> lock(mLock);
  if (mFrames.empty()) return false;
  const std::vector<uint8_t>& frame = mFrames.front();
  std::memcpy(out->buf, frame.data(), frame.size());
  out->size = frame.size();
  mFrames.pop_front();
  return true;
}

void TPacketQueue::Clear() {
  std::lock_guard<std::mutex> lock(mLock);
  mFrames.clear();
}

size_t TPacketQueue::Size() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mFrames.size();
}
