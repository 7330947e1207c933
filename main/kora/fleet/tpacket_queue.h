// TPacketQueue: a bounded queue of whole Teltonika frames, oldest first, under
// a lock of its own. Beyond its limit the oldest frame makes room for the
// new one (a stalled peer never grows it without end).
#ifndef MAIN_KORA_FLEET_TPACKET_QUEUE_H_
#define MAIN_KORA_FLEET_TPACKET_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "main/kora/fleet/tpacket.h"

class TPacketQueue {
 public:
  explicit TPacketQueue(size_t limit) : mLimit(limit) {}

  // Queues `size` bytes (at most a TPacket's capacity; longer or empty is
  // refused: false). `droppedOldest` tells whether the oldest made room.
  bool Push(const uint8_t* data, size_t size, bool* droppedOldest = nullptr);
  // Moves the oldest frame into `out` (its size set); false when empty.
  bool Pop(TPacket* out);
  void Clear();
  size_t Size() const;

 private:
  const size_t mLimit;
  mutable std::mutex mLock;
  std::deque<std::vector<uint8_t>> mFrames;
};

#endif  // MAIN_KORA_FLEET_TPACKET_QUEUE_H_
