// RecordRBuffer: a fixed ring of raw frame slots between a producer (a
// camera thread, the replay decoder) and the thread that consumes the
// frames. The slots are one physically contiguous ION block, so the 2D
// engine and the encoder can use them in place; the queue of filled slots
// is a bounded circular buffer under the ring's mutex.
//
// Put stores into the most recently freed slot unless every slot is queued
// (the frame is dropped). Three or more drops within 31 puts make the ring
// overflowing: the first such window is logged as "full:%d", and the
// overflow is said to be over, with the frames it dropped, once no such
// window came for ten seconds. Reusing the slot freed last keeps a ring that its
// consumer keeps up with on two or three slots: pages of the ION block are
// resident once written, and fifteen slots of a 1920x1080 picture are
// 46.7 MB.
// Get returns the oldest queued entry, which stays queued (and its slot
// untouched) until Pop; the entries stay in the order they were put.
#ifndef MAIN_KORA_RECORD_RBUFFER_H_
#define MAIN_KORA_RECORD_RBUFFER_H_

#include <sys/time.h>

#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <mutex>
#include <vector>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_object.h"
#include "main/kora/base/outage_log.h"
#include "main/kora/device/g2d_scale.h"
#include "main/kora/device/ion_buffer.h"

// One queued slot.
struct __vbuffer_type {
  uint8_t* virt;   // process address of the slot
  uint32_t phys;   // physical address of the slot
  uint32_t size;   // bytes (the slot size)
  timeval time;    // capture time
};

class RecordRBuffer : public DeviceObject {
 public:
  // `count` slots of `slotSize` bytes; a count above 0xCCCCCCC throws
  // std::length_error ("circular_buffer").
  RecordRBuffer(unsigned count, unsigned slotSize, const Clock& clock = Clock::System());
  ~RecordRBuffer() override;

  RecordRBuffer(const RecordRBuffer&) = delete;
  RecordRBuffer& operator=(const RecordRBuffer&) = delete;

  // Allocates the slot block; without it nothing can be stored ("no
  // allocate memory").
  int OnCreate() override;
  // Frees the slot block and closes the 2D engine if it was opened.
  void OnDestroy() override;

  // The input and output picture sizes of the 2D engine's scaling.
  void SetResolution(int inWidth, int inHeight, int outWidth, int outHeight);
  // Opens the 2D engine for this ring ("G2D Fail!!!" and no scaling when it
  // cannot be opened).
  bool g2d_Open();

  // Stores one frame of capture time `time`: `data` (a slot's size) copied
  // into the next slot; with the 2D engine open and differing input and
  // output sizes, the picture at physical address `phys` (input size) is
  // scaled into the slot instead. False when the frame was dropped or
  // nothing could be stored.
  bool Put(const uint8_t* data, const timeval& time, uint32_t phys = 0);

  // The oldest entry, or null; it stays queued until Pop.
  __vbuffer_type* Get();
  void Pop();
  int Empty();
  int Full();
  int Size();
  void Reset();

  unsigned slotCount() const { return mSlotCount; }
  unsigned slotSize() const { return mSlotSize; }

 private:
  const unsigned mSlotCount;
  const unsigned mSlotSize;
  boost::circular_buffer<__vbuffer_type> mQueue;  // mMutex
  std::vector<unsigned> mFreeSlots;               // mMutex; the slot freed last at the back
  unsigned mPuts = 0;                             // mMutex; puts of this window
  unsigned mDrops = 0;                            // mMutex; drops of this window
  OutageLog mOverflow;                            // frames dropped while overflowing
  int mInWidth = 0;
  int mInHeight = 0;
  int mOutWidth = 0;
  int mOutHeight = 0;
  G2dScale mScaler;
  bool mG2dOpen = false;
  std::mutex mMutex;
  IonBuffer mSlots;

  // Gives the slot of a queued entry back to the free list (mMutex held).
  void FreeSlotOf(const __vbuffer_type& entry);
};

#endif  // MAIN_KORA_RECORD_RBUFFER_H_
