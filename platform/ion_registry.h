// The simulated board's physically contiguous memory: one process-wide
// registry of ION buffers, each a memfd with a fake 32-bit physical address
// (page-aligned from 0x40000000, unique while allocated). The stand-ins that
// take physical addresses (the 2D engine, capture buffers) resolve them here.
#ifndef PLATFORM_ION_REGISTRY_H_
#define PLATFORM_ION_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class IonRegistry {
 public:
  static constexpr uint32_t kBase = 0x40000000u;
  static constexpr uint32_t kEnd = 0xFFFFF000u;  // first address never handed out
  static constexpr size_t kMaxLength = 256u * 1024 * 1024;

  // One buffer: its memfd and the registry's own mapping of it. The memory
  // lives while a Region or a user's mapping of the memfd exists.
  class Region {
   public:
    Region(uint32_t phys, size_t length, int fd, uint8_t* data) : mPhys(phys), mLength(length), mFd(fd), mData(data) {}
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    uint32_t phys() const { return mPhys; }
    size_t length() const { return mLength; }
    int fd() const { return mFd; }
    uint8_t* data() const { return mData; }

   private:
    uint32_t mPhys;
    size_t mLength;
    int mFd;
    uint8_t* mData;
  };

  static IonRegistry& Instance();

  // A new zero-filled buffer of `length` bytes (rounded up to pages); null
  // with errno set when the length is 0 or too large (EINVAL) or no address
  // range or memory is left (ENOMEM).
  std::shared_ptr<Region> Allocate(size_t length);
  // Forgets the buffer starting at `phys`; false when there is none.
  bool Release(uint32_t phys);
  // The buffer that wholly holds [phys, phys + length), with the offset of
  // phys in it; null when no single buffer does.
  std::shared_ptr<Region> Find(uint32_t phys, size_t length, size_t* offset) const;
  size_t Count() const;

 private:
  mutable std::mutex mMutex;
  std::map<uint32_t, std::shared_ptr<Region>> mRegions;  // by physical address
};

#endif  // PLATFORM_ION_REGISTRY_H_
