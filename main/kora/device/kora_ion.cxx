/*
 * Builds each buffer in four steps against one /dev/ion descriptor: allocate a handle aligned to
 * 4096 bytes, get its physical address through the platform's custom request, export it as a
 * shared descriptor, and map that into the process. Each failing step undoes the earlier ones, so
 * a failed allocation leaves the record empty. Freeing runs the steps backwards, and only
 * kora_ion_free closes the /dev/ion descriptor.
 */
#include "main/kora/device/kora_ion.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/device_nodes.h"
#include "platform/ion_driver.h"

namespace {

constexpr char kIonNode[] = "/dev/ion";
constexpr size_t kAlignment = 4096;
constexpr unsigned int kHeapMask = 4;

// Set once the cache flush sent directly as request 5 has worked.
std::atomic<bool> g_flushDirectly{false};

// Wraps a platform command in ION's custom request; `record` travels as its address.
int Custom(int ionFd, unsigned int command, void* record) {
  ion_custom_data custom{};
  custom.cmd = command;
  custom.arg = reinterpret_cast<unsigned long>(record);
  return DeviceNodes::Ioctl(ionFd, ION_IOC_CUSTOM, &custom);
}

// Gives the handle back and leaves the record empty (the ION descriptor
// stays: it belongs to kora_ion_new / kora_ion_free).
void FreeHandle(kora_ion_buffer* b) {
  ion_handle_data data{};
  data.handle = static_cast<ion_user_handle_t>(b->handle);
  DeviceNodes::Ioctl(b->ion_fd, ION_IOC_FREE, &data);
  b->handle = 0;
  b->phys = 0;
  b->virt = nullptr;
  b->fd = -1;
}

}  // namespace

bool kora_ion_new(kora_ion_buffer* b) {
  b->ion_fd = DeviceNodes::Open(kIonNode, O_RDONLY);
  return b->ion_fd >= 0;
}

bool kora_ion_mem_alloc(kora_ion_buffer* b, uint32_t length) {
  b->length = length;
  b->virt = nullptr;
  b->phys = 0;
  b->fd = -1;

  ion_allocation_data allocation{};
  allocation.len = length;
  allocation.align = kAlignment;
  allocation.heap_id_mask = kHeapMask;
  allocation.flags = 0;
  if (DeviceNodes::Ioctl(b->ion_fd, ION_IOC_ALLOC, &allocation) < 0 || allocation.handle == 0) {
    b->handle = 0;
    return false;
  }
  b->handle = static_cast<uint32_t>(allocation.handle);

  sunxi_phys_data phys{};
  phys.handle = allocation.handle;
  // The camera, display and encoder paths need the physical address, so a handle without one is
  // given back at once.
  if (Custom(b->ion_fd, ION_IOC_SUNXI_PHYS_ADDR, &phys) < 0 || phys.phys_addr == 0) {
    FreeHandle(b);
    return false;
  }
  b->phys = phys.phys_addr;

  ion_fd_data map{};
  map.handle = allocation.handle;
  map.fd = -1;
  if (DeviceNodes::Ioctl(b->ion_fd, ION_IOC_MAP, &map) < 0 || map.fd < 0) {
    FreeHandle(b);
    return false;
  }
  b->fd = map.fd;

  void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, b->fd, 0);
  if (address == MAP_FAILED) {
    // FreeHandle only forgets the shared descriptor, so it is closed here first.
    close(b->fd);
    FreeHandle(b);
    return false;
  }
  b->virt = address;
  return true;
}

int kora_ion_mem_flush(kora_ion_buffer* b) {
  sunxi_cache_range range{};
  range.start = reinterpret_cast<long>(b->virt);
  range.end = reinterpret_cast<long>(static_cast<char*>(b->virt) + b->length);
  // Until the direct request has worked once, the flush goes through the custom wrapper. When that
  // fails, the same range is sent as a direct request, and its success switches every later flush,
  // for any buffer, to the direct form.
  if (!g_flushDirectly.load(std::memory_order_acquire) && Custom(b->ion_fd, ION_IOC_SUNXI_FLUSH_RANGE, &range) == 0) {
    return 0;
  }
  const int result = DeviceNodes::Ioctl(b->ion_fd, ION_IOC_SUNXI_FLUSH_RANGE, &range);
  if (result == 0) {
    g_flushDirectly.store(true, std::memory_order_release);
    return 0;
  }
  return result;
}

int kora_ion_mem_free(kora_ion_buffer* b) {
  // The mapping and the shared descriptor go before the handle they came from. ion_fd stays open,
  // so kora_ion_mem_alloc can use the record again.
  if (b->virt != nullptr) munmap(b->virt, b->length);
  b->virt = nullptr;
  if (b->fd >= 0) close(b->fd);
  b->fd = -1;
  int result = 0;
  if (b->handle != 0) {
    ion_handle_data data{};
    data.handle = static_cast<ion_user_handle_t>(b->handle);
    result = DeviceNodes::Ioctl(b->ion_fd, ION_IOC_FREE, &data);
  }
  b->handle = 0;
  b->phys = 0;
  return result;
}

int kora_ion_free(kora_ion_buffer* b) {
  const int result = kora_ion_mem_free(b);
  if (b->ion_fd >= 0) DeviceNodes::Close(b->ion_fd);
  b->ion_fd = -1;
  return result;
}

void kora_ion_reset_flush_mode() { g_flushDirectly.store(false, std::memory_order_release); }
