/*
 * Serves ION allocator requests for the simulated board with memory from the process-wide
 * IonRegistry. Each node keeps its own table from handle numbers to shared regions, guarded by
 * mMutex. Allocate adds an entry, and Free removes it and releases the region's physical address
 * in the registry. Map hands out a duplicate of the region's descriptor, and the custom
 * sub-command reports the physical address and length. Destroying the node releases each handle
 * still held.
 */
#include "platform/ion_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/ion_driver.h"

IonNode::~IonNode() {
  // Releases, by physical address, every region that was not freed through the node.
  for (const auto& entry : mHandles) IonRegistry::Instance().Release(entry.second->phys());
}

int IonNode::Open(const std::string& hostPath, int /*flags*/) { return open(hostPath.c_str(), O_RDONLY | O_CLOEXEC); }

int IonNode::Ioctl(unsigned long request, void* arg) {
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  switch (request) {
    case ION_IOC_ALLOC:
      return Allocate(arg);
    case ION_IOC_FREE:
      return Free(arg);
    case ION_IOC_MAP:
      return Map(arg);
    case ION_IOC_CUSTOM:
      return Custom(arg);
    case ION_IOC_SUNXI_FLUSH_RANGE: {
      const auto* range = static_cast<const sunxi_cache_range*>(arg);
      if (range->end < range->start) {
        errno = EINVAL;
        return -1;
      }
      return 0;  // memfd memory is coherent: nothing to write back
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

int IonNode::Allocate(void* arg) {
  auto* data = static_cast<ion_allocation_data*>(arg);
  std::shared_ptr<IonRegistry::Region> region = IonRegistry::Instance().Allocate(data->len);
  if (region == nullptr) return -1;
  std::lock_guard<std::mutex> lock(mMutex);
  // Handles count up from mNextHandle and this node never reuses one. At INT_MAX the fresh region
  // is given back and the request fails.
  if (mNextHandle == INT_MAX) {
    IonRegistry::Instance().Release(region->phys());
    errno = ENOMEM;
    return -1;
  }
  data->handle = mNextHandle++;
  mHandles[data->handle] = std::move(region);
  return 0;
}

int IonNode::Free(void* arg) {
  const auto* data = static_cast<const ion_handle_data*>(arg);
  std::shared_ptr<IonRegistry::Region> region;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mHandles.find(data->handle);
    if (it == mHandles.end()) {
      errno = EINVAL;
      return -1;
    }
    // The entry leaves the table under the lock, and the registry is called after the lock is
    // dropped.
    region = std::move(it->second);
    mHandles.erase(it);
  }
  IonRegistry::Instance().Release(region->phys());
  return 0;
}

int IonNode::Map(void* arg) {
  auto* data = static_cast<ion_fd_data*>(arg);
  std::shared_ptr<IonRegistry::Region> region = Handle(data->handle);
  if (region == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Each map returns a new close-on-exec duplicate for the caller to own, while the region keeps
  // its own descriptor.
  const int fd = fcntl(region->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  data->fd = fd;
  return 0;
}

int IonNode::Custom(void* arg) {
  const auto* custom = static_cast<const ion_custom_data*>(arg);
  if (custom->arg == 0) {
    errno = EFAULT;
    return -1;
  }
  switch (custom->cmd) {
    case ION_IOC_SUNXI_PHYS_ADDR: {
      // The sub-command's record lives at the address carried in arg.
      auto* phys = reinterpret_cast<sunxi_phys_data*>(custom->arg);
      std::shared_ptr<IonRegistry::Region> region = Handle(phys->handle);
      if (region == nullptr) {
        errno = EINVAL;
        return -1;
      }
      phys->phys_addr = region->phys();
      phys->size = static_cast<unsigned int>(region->length());
      return 0;
    }
    case ION_IOC_SUNXI_FLUSH_RANGE:
      // Re-enters Ioctl with the record's address so that the direct and custom forms share one
      // range check.
      return Ioctl(ION_IOC_SUNXI_FLUSH_RANGE, reinterpret_cast<void*>(custom->arg));
    default:
      errno = EINVAL;
      return -1;
  }
}

// Returns a shared reference, so the region stays valid for the caller even if another thread
// frees the handle meanwhile.
std::shared_ptr<IonRegistry::Region> IonNode::Handle(int handle) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mHandles.find(handle);
  return it == mHandles.end() ? nullptr : it->second;
}
