/*
 * Stores encoded units back to back in one fixed buffer. Push copies a unit in, wrapping past the
 * buffer's end; GetNext hands out the oldest unit not yet got, as one or two parts; FreeOldest
 * releases the front unit, which must be the oldest one got.
 */
#include "platform/bitstream_ring.h"

#include <algorithm>
#include <cstring>

// Not value-initialised: pages are touched only when a unit is stored there.
BitstreamRing::BitstreamRing(size_t capacity) : mCapacity(capacity), mData(new uint8_t[capacity]) {}

bool BitstreamRing::Push(const uint8_t* data, size_t size, uint32_t flag, int64_t pts) {
  // Free room is capacity minus held bytes, so a unit too big for the gap is refused before
  // anything is copied.
  if (size > mCapacity - mUsed || (size > 0 && data == nullptr)) return false;
  if (mUnits.empty()) mWrite = 0;
  // Example: capacity 100, write at 90, a 20-byte unit puts 10 bytes at 90..99 and 10 at 0..9, and
  // mWrite becomes 10.
  const size_t first = std::min(size, mCapacity - mWrite);
  if (first > 0) std::memcpy(mData.get() + mWrite, data, first);
  if (size > first) std::memcpy(mData.get(), data + first, size - first);
  mUnits.push_back(Unit{mNextId++, mWrite, size, flag, pts});
  mWrite = (mWrite + size) % mCapacity;
  mUsed += size;
  return true;
}

bool BitstreamRing::GetNext(VencOutputBuffer* output) {
  if (mGot >= mUnits.size()) return false;
  const Unit& unit = mUnits[mGot++];
  const size_t first = std::min(unit.size, mCapacity - unit.offset);
  *output = VencOutputBuffer{};
  output->nID = unit.id;
  output->nPts = unit.pts;
  output->nFlag = unit.flag;
  output->nSize0 = static_cast<uint32_t>(first);
  output->nSize1 = static_cast<uint32_t>(unit.size - first);
  output->pData0 = mData.get() + unit.offset;
  output->pData1 = output->nSize1 > 0 ? mData.get() : nullptr;
  return true;
}

bool BitstreamRing::FreeOldest(const VencOutputBuffer& output) {
  // Comparing ids makes a free of any unit but the oldest one got fail, leaving the ring
  // unchanged.
  if (mGot == 0 || mUnits.front().id != output.nID) return false;
  mUsed -= mUnits.front().size;
  mUnits.pop_front();
  --mGot;
  return true;
}
