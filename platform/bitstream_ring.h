// The hardware encoder's output ring: encoded units stored one after the
// other in a fixed buffer (2 MiB on the box), each until it is freed. A unit
// that does not fit before the buffer's end continues at its start, so it is
// handed out as part 1 and part 2. Units are got and freed in the order they
// were stored; a unit that does not fit beside those still held is refused.
// A ring that holds nothing stores its next unit at its start again, and its
// memory is not cleared up front: only the pages the largest run of held
// units needed are ever touched (a reader that frees each unit before the
// next, as the encode stage does, keeps one unit's pages, not 2 MiB).
#ifndef PLATFORM_BITSTREAM_RING_H_
#define PLATFORM_BITSTREAM_RING_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "platform/video_encoder.h"

class BitstreamRing {
 public:
  static constexpr size_t kDefaultCapacity = 2u * 1024 * 1024;

  explicit BitstreamRing(size_t capacity = kDefaultCapacity);

  BitstreamRing(const BitstreamRing&) = delete;
  BitstreamRing& operator=(const BitstreamRing&) = delete;

  // Stores a unit of `size` bytes; false when it does not fit (nothing
  // stored).
  bool Push(const uint8_t* data, size_t size, uint32_t flag, int64_t pts);
  // The oldest unit not got yet; false when there is none.
  bool GetNext(VencOutputBuffer* output);
  // Frees the oldest unit got, which must be `output`; false otherwise.
  bool FreeOldest(const VencOutputBuffer& output);

  size_t capacity() const { return mCapacity; }
  size_t used() const { return mUsed; }
  // Units stored and not freed, and those of them got.
  size_t held() const { return mUnits.size(); }
  size_t out() const { return mGot; }

 private:
  struct Unit {
    uint64_t id;
    size_t offset;
    size_t size;
    uint32_t flag;
    int64_t pts;
  };

  const size_t mCapacity;
  std::unique_ptr<uint8_t[]> mData;
  std::deque<Unit> mUnits;  // oldest first
  size_t mGot = 0;          // units at the front of mUnits that were got
  size_t mWrite = 0;        // where the next unit begins
  size_t mUsed = 0;         // bytes held by mUnits
  uint64_t mNextId = 1;
};

#endif  // PLATFORM_BITSTREAM_RING_H_
