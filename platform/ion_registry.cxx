/*
 * Hands out memfd-backed buffers and gives each a fake physical address, chosen first-fit among
 * the buffers now held in a map sorted by address. Allocate sizes and maps the memfd without the
 * lock and takes the lock only to choose the address and record it. Release and Find look buffers
 * up by address. A buffer's memory goes when the registry and every caller drop their shared
 * pointers, because the Region destructor unmaps it and closes the memfd.
 */
#include "platform/ion_registry.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {
constexpr size_t kPage = 4096;
// Every buffer carries one page more than its length: vectorised scaling code
// may read a few bytes past the end of an image that ends a buffer.
constexpr size_t kSlack = kPage;
}  // namespace

IonRegistry::Region::~Region() {
  // The mapping includes the slack page, so it is unmapped with the same length it was mapped
  // with.
  if (mData != nullptr) munmap(mData, mLength + kSlack);
  if (mFd >= 0) close(mFd);
}

IonRegistry& IonRegistry::Instance() {
  static IonRegistry* registry = new IonRegistry();  // never destroyed: buffers may be freed at exit
  return *registry;
}

std::shared_ptr<IonRegistry::Region> IonRegistry::Allocate(size_t length) {
  if (length == 0 || length > kMaxLength) {
    errno = EINVAL;
    return nullptr;
  }
  // Rounds up to whole pages: a length of 5000 becomes 8192, and the mapping is then 12288 bytes.
  const size_t rounded = (length + kPage - 1) / kPage * kPage;

  const int fd = memfd_create("ion", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  // ftruncate grows the new memfd with zero bytes, which is what makes the buffer zero-filled.
  if (ftruncate(fd, static_cast<off_t>(rounded + kSlack)) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  void* data = mmap(nullptr, rounded + kSlack, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }

  // Only the address choice and the map update run under the lock.
  std::lock_guard<std::mutex> lock(mMutex);
  // First fit in the fake physical range.
  uint64_t candidate = kBase;
  for (const auto& [phys, region] : mRegions) {
    // The map is sorted by address, so a gap before this region that is large enough ends the
    // search.
    if (candidate + rounded <= phys) break;
    // Example: with regions at 0x40000000 (0x2000 bytes) and 0x40004000 (0x1000 bytes), a request
    // of 0x2000 moves the candidate to 0x40002000 and then breaks, so it lands in the gap.
    candidate = std::max<uint64_t>(candidate, static_cast<uint64_t>(phys) + region->length());
  }
  // When no gap fits below kEnd, the memory already set up is undone and the call fails with
  // ENOMEM.
  if (candidate + rounded > kEnd) {
    munmap(data, rounded + kSlack);
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  auto region = std::make_shared<Region>(static_cast<uint32_t>(candidate), rounded, fd, static_cast<uint8_t*>(data));
  mRegions[region->phys()] = region;
  return region;
}

bool IonRegistry::Release(uint32_t phys) {
  std::shared_ptr<Region> region;  // dropped outside the lock
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mRegions.find(phys);
  if (it == mRegions.end()) return false;
  region = std::move(it->second);
  mRegions.erase(it);
  return true;
}

std::shared_ptr<IonRegistry::Region> IonRegistry::Find(uint32_t phys, size_t length, size_t* offset) const {
  std::lock_guard<std::mutex> lock(mMutex);
  // Regions do not overlap, so the only one that can hold phys is the last one starting at or
  // below it.
  auto it = mRegions.upper_bound(phys);
  if (it == mRegions.begin()) return nullptr;
  --it;
  const Region& region = *it->second;
  const uint64_t start = phys - region.phys();
  // The length checked excludes the slack page, so a range that reaches into the slack is not
  // found.
  if (start + length > region.length()) return nullptr;
  if (offset != nullptr) *offset = static_cast<size_t>(start);
  return it->second;
}

size_t IonRegistry::Count() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRegions.size();
}
