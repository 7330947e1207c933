/*
 * Allocates one ion block of count x size bytes and carves it into fixed slots. PutBuf copies a
 * caller's buffer into the slot at mWriteIndex and queues a descriptor pointing at that slot;
 * GetBuf pops the oldest descriptor. Both run under mMutex, and mSlotTaken counts the consumer's
 * current slot against capacity.
 */
#include "tervix/zk_buffer_pool.h"

#include <cstring>

#include "tervix/zk_log.h"

namespace tervix {

ZKBufferPool::ZKBufferPool(int count, int size, const char* name, bool use_blitter)
    : mCount(count > 0 ? static_cast<uint32_t>(count) : 0),
      mSize(size > 0 ? static_cast<uint32_t>(size) : 0),
      mName(name != nullptr ? name : ""),
      mUseBlitter(use_blitter) {
  // Computed in 64 bits so an oversized count x size is refused instead of wrapping.
  const uint64_t bytes = static_cast<uint64_t>(mCount) * mSize;
  if (bytes == 0 || bytes > UINT32_MAX || !ZkIonAlloc(&mBlock, static_cast<unsigned>(bytes))) {
    ZK_ERROR("error: no memory for pool %s", mName.c_str());
    return;
  }
  if (mUseBlitter) {
    mBlitter = std::make_unique<ZKBitBlt>();
    mBlitter->Open();
  }
}

ZKBufferPool::~ZKBufferPool() {
  __ZkBuf dropped;
  while (mQueue.Pop(&dropped)) {
  }
  ZkIonFree(&mBlock);
}

bool ZKBufferPool::PutBuf(const __ZkBuf* buf) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!ready() || buf == nullptr) return false;
  // With 4 slots and one taken by the consumer, at most 3 can be queued.
  if (mQueue.Size() + (mSlotTaken ? 1 : 0) >= mCount) {
    ZK_ERROR("buf full: %s", mName.c_str());
    return false;
  }
  if (buf->size > mSize || (buf->size > 0 && buf->data == nullptr)) {
    ZK_ERROR("buf too large: %s: %u > %u", mName.c_str(), buf->size, mSize);
    return false;
  }
  const uint32_t slot = mWriteIndex % mCount;
  uint8_t* slotData = static_cast<uint8_t*>(mBlock.virt) + static_cast<size_t>(slot) * mSize;
  const uint32_t slotPhys = mBlock.phys + slot * mSize;
  if (!CopyIn(buf, slotData, slotPhys)) return false;
  // The queued copy keeps the caller's type, size and time but points at the slot, so the caller's
  // memory can be reused once PutBuf returns.
  __ZkBuf queued = *buf;
  queued.data = slotData;
  queued.phys = slotPhys;
  mQueue.Push(queued);
  mWriteIndex = (slot + 1) % mCount;
  return true;
}

bool ZKBufferPool::CopyIn(const __ZkBuf* buf, uint8_t* slot, uint32_t slotPhys) {
  // Only a full 720x480 frame with a physical address takes the engine; anything else is copied
  // with memcpy.
  if (mUseBlitter && mBlitter && mBlitter->opened() && buf->phys != 0 && buf->size == kRawFrameBytes &&
      mSize >= kRawFrameBytes) {
    return mBlitter->Bitblt(kRawWidth, kRawHeight, reinterpret_cast<uint8_t*>(uintptr_t{buf->phys}), kRawWidth,
                            kRawHeight, reinterpret_cast<uint8_t*>(uintptr_t{slotPhys}));
  }
  if (buf->size > 0) std::memcpy(slot, buf->data, buf->size);
  return true;
}

bool ZKBufferPool::GetBuf(__ZkBuf* out) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSlotTaken = false;
  if (!mQueue.Pop(out)) return false;
  mSlotTaken = true;
  return true;
}

}  // namespace tervix
