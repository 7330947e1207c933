// A fixed pool of raw buffers in one physically contiguous block: producers
// copy their buffers in (PutBuf), the consumer takes them out oldest first
// (GetBuf). Slots are used in turn. The slot the consumer took last stays
// taken until its next GetBuf, so a producer never writes into a buffer
// that is still being read.
#ifndef TERVIX_ZK_BUFFER_POOL_H_
#define TERVIX_ZK_BUFFER_POOL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tervix/zk_bit_blt.h"
#include "tervix/zk_buf.h"
#include "tervix/zk_ion.h"
#include "tervix/zk_queue.h"

namespace tervix {

class ZKBufferPool {
 public:
  // `count` slots of `size` bytes; `use_blitter` copies pictures with the
  // 2D engine (720x480 NV12 from the buffer's physical address) instead of
  // memcpy. A pool whose memory could not be had refuses every buffer.
  ZKBufferPool(int count, int size, const char* name, bool use_blitter);
  virtual ~ZKBufferPool();

  ZKBufferPool(const ZKBufferPool&) = delete;
  ZKBufferPool& operator=(const ZKBufferPool&) = delete;

  // Copies `buf` into the next free slot and queues it; false ("buf full"
  // line) when every slot is queued or taken, or when the buffer does not
  // fit a slot.
  bool PutBuf(const __ZkBuf* buf);
  // Hands out the oldest queued buffer (its slot stays taken until the next
  // call) and gives the previously taken slot back; false when none is
  // queued.
  bool GetBuf(__ZkBuf* out);

  bool ready() const { return mBlock.virt != nullptr; }

 private:
  bool CopyIn(const __ZkBuf* buf, uint8_t* slot, uint32_t slotPhys);

  const uint32_t mCount;
  const uint32_t mSize;
  const std::string mName;
  const bool mUseBlitter;
  std::mutex mMutex;
  uint32_t mWriteIndex = 0;
  bool mSlotTaken = false;
  std::unique_ptr<ZKBitBlt> mBlitter;
  zk_ion_alloc_handle mBlock;
  ZKQueue<__ZkBuf> mQueue;
};

}  // namespace tervix

#endif  // TERVIX_ZK_BUFFER_POOL_H_
