/*
 * Keeps captured frames in a ring of fixed slots cut from one ION block. A stack of free slot
 * indices and a bounded queue of filled entries share one mutex. The producer calls Put, which
 * takes the slot on top of the stack, copies or 2D-scales the frame into it and queues it. The
 * consumer reads the oldest entry with Get and gives its slot back with Pop. Scaling needs both
 * SetResolution with differing sizes and a successful g2d_Open; until then Put copies.
 */
#include "main/kora/record/record_rbuffer.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"

namespace {

constexpr char kSourceName[] = "record_rbuffer";
constexpr unsigned kMaxSlots = 0xCCCCCCC;
// Drops are counted over windows of 31 puts.
constexpr unsigned kPutWindow = 30;
constexpr unsigned kDropsLogged = 2;
// An overflow is over once no window dropped more for this long.
constexpr std::chrono::seconds kOverflowQuiet(10);

// Runs inside the initializer list before `mQueue` is built, so an oversized count throws before
// the circular buffer allocates anything.
unsigned CheckedCount(unsigned count) {
  if (count > kMaxSlots) throw std::length_error("circular_buffer");
  return count;
}

}  // namespace

RecordRBuffer::RecordRBuffer(unsigned count, unsigned slotSize, const Clock& clock)
    : mSlotCount(count), mSlotSize(slotSize), mQueue(CheckedCount(count)), mOverflow(clock, kOverflowQuiet) {
  SetClassname("RecordRBuffer");
  // Slot 0 on top: the first put takes it.
  mFreeSlots.reserve(count);
  // The indices are pushed from count-1 down to 0, so the stack's back is 0. For count 3 the
  // vector is [2, 1, 0] and the first Put takes slot 0.
  for (unsigned slot = count; slot > 0; --slot) mFreeSlots.push_back(slot - 1);
  OnCreate();
}

RecordRBuffer::~RecordRBuffer() { OnDestroy(); }

int RecordRBuffer::OnCreate() {
  const uint64_t bytes = static_cast<uint64_t>(mSlotCount) * mSlotSize;
  // A zero count or size, or a block above 4 GiB, is only logged. `mSlots` then holds nothing, and
  // every Put ends in "no allocate memory".
  if (bytes == 0 || bytes > UINT32_MAX || !mSlots.Allocate(static_cast<uint32_t>(bytes))) {
    KORA_ERROR_LINE(kSourceName, "slot memory of %u x %u bytes not allocated", mSlotCount, mSlotSize);
  }
  // With all four sizes equal at zero, Put copies until SetResolution gives differing input and
  // output sizes.
  mInWidth = mInHeight = mOutWidth = mOutHeight = 0;
  return 0;
}

void RecordRBuffer::OnDestroy() {
  std::lock_guard<std::mutex> lock(mMutex);
  mQueue.clear();
  mSlots.Free();
  // The 2D engine is closed only when g2d_Open succeeded.
  if (mG2dOpen) {
    mScaler.Close();
    mG2dOpen = false;
  }
}

void RecordRBuffer::SetResolution(int inWidth, int inHeight, int outWidth, int outHeight) {
  DeviceDebug::Print(DeviceDebug::White, "SetResolution %d %d %d %d%s\n", inWidth, inHeight, outWidth, outHeight, "");
  std::lock_guard<std::mutex> lock(mMutex);
  mInWidth = inWidth;
  mInHeight = inHeight;
  mOutWidth = outWidth;
  mOutHeight = outHeight;
}

bool RecordRBuffer::g2d_Open() {
  std::lock_guard<std::mutex> lock(mMutex);
  mG2dOpen = mScaler.Open();
  if (!mG2dOpen) DeviceDebug::Print(DeviceDebug::White, "G2D Fail!!!%s\n", "");
  return mG2dOpen;
}

bool RecordRBuffer::Put(const uint8_t* data, const timeval& time, uint32_t phys) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Every put counts towards the window, dropped ones included.
  ++mPuts;
  // A full queue returns before the window check, so the counters keep growing until a put finds
  // room. Only then is the window judged and reset.
  if (mQueue.full()) {
    ++mDrops;
    return false;
  }
  // This is the 31st put of a window. Three or more drops in it report or continue the overflow. A
  // window with fewer drops may end a reported overflow once it has stayed quiet for
  // kOverflowQuiet.
  if (mPuts > kPutWindow) {
    // Said once per overflow: a consumer that lags drops frames window
    // after window.
    if (mDrops > kDropsLogged) {
      if (mOverflow.Failed(mDrops)) KORA_ERROR_LINE(kSourceName, "full:%d", static_cast<int>(mDrops));
    } else if (const uint64_t dropped = mOverflow.Ended()) {
      DeviceDebug::Print(DeviceDebug::White, "%s: no longer full, %llu frames dropped%s\n", kSourceName,
                         static_cast<unsigned long long>(dropped), "");
    }
    mPuts = 0;
    mDrops = 0;
  }
  // Checked after the overflow bookkeeping, so puts without slot memory still count towards the
  // windows.
  if (!mSlots.held()) {
    KORA_ERROR_LINE(kSourceName, "no allocate memory");
    return false;
  }
  // The slot freed most recently is reused. It is taken from the stack only after the copy or
  // scale succeeded, so a put refused for a null `data` or zero `phys` leaves the slot free.
  const unsigned slot = mFreeSlots.back();
  uint8_t* virt = mSlots.virt() + static_cast<size_t>(slot) * mSlotSize;
  const uint32_t slotPhys = mSlots.phys() + slot * mSlotSize;
  // Scaling reads the source by physical address, so it needs `phys`. Copying needs `data` and
  // copies exactly one slot's worth of bytes.
  const bool scale = mG2dOpen && (mInWidth != mOutWidth || mInHeight != mOutHeight);
  if (scale) {
    if (phys == 0) return false;
    mScaler.Scale(phys, slotPhys, false, mInWidth, mInHeight, mOutWidth, mOutHeight);
  } else {
    if (data == nullptr) return false;
    std::memcpy(virt, data, mSlotSize);
  }
  mFreeSlots.pop_back();
  mQueue.push_back(__vbuffer_type{virt, slotPhys, mSlotSize, time});
  return true;
}

void RecordRBuffer::FreeSlotOf(const __vbuffer_type& entry) {
  // The slot index comes back from the entry's offset in the block. With 100-byte slots, an entry
  // 300 bytes in is slot 3.
  mFreeSlots.push_back(static_cast<unsigned>((entry.virt - mSlots.virt()) / mSlotSize));
}

__vbuffer_type* RecordRBuffer::Get() {
  std::lock_guard<std::mutex> lock(mMutex);
  // The pointer refers into the circular buffer and names the oldest entry until Pop removes it.
  return mQueue.empty() ? nullptr : &mQueue.front();
}

void RecordRBuffer::Pop() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mQueue.empty()) return;
  FreeSlotOf(mQueue.front());
  mQueue.pop_front();
}

int RecordRBuffer::Empty() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mQueue.empty() ? 1 : 0;
}

int RecordRBuffer::Full() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mQueue.full() ? 1 : 0;
}

int RecordRBuffer::Size() {
  std::lock_guard<std::mutex> lock(mMutex);
  return static_cast<int>(mQueue.size());
}

void RecordRBuffer::Reset() {
  std::lock_guard<std::mutex> lock(mMutex);
  // Oldest first, so the newest entry's slot ends on top.
  for (const __vbuffer_type& entry : mQueue) FreeSlotOf(entry);
  mQueue.clear();
}
