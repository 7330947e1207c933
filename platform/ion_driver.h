// The ION allocator's requests as the board's kernel declares them (the
// legacy ION interface with the SoC's custom sub-commands). The records keep
// the kernel's pointer-width fields; on the 32-bit box the request numbers
// are the ones below.
#ifndef PLATFORM_ION_DRIVER_H_
#define PLATFORM_ION_DRIVER_H_

#include <linux/ioctl.h>

#include <cstddef>

typedef int ion_user_handle_t;

struct ion_allocation_data {
  size_t len;
  size_t align;
  unsigned int heap_id_mask;
  unsigned int flags;
  ion_user_handle_t handle;
};

struct ion_fd_data {
  ion_user_handle_t handle;
  int fd;
};

struct ion_handle_data {
  ion_user_handle_t handle;
};

struct ion_custom_data {
  unsigned int cmd;
  unsigned long arg;  // a pointer to the sub-command's record
};

// Sub-command 7: the physical address of a buffer.
struct sunxi_phys_data {
  ion_user_handle_t handle;
  unsigned int phys_addr;
  unsigned int size;
};

// Sub-command 5 (and request 5 sent directly): write back the CPU cache of a
// range of process addresses.
struct sunxi_cache_range {
  long start;
  long end;
};

#define ION_IOC_MAGIC 'I'
#define ION_IOC_ALLOC _IOWR(ION_IOC_MAGIC, 0, struct ion_allocation_data)
#define ION_IOC_FREE _IOWR(ION_IOC_MAGIC, 1, struct ion_handle_data)
#define ION_IOC_MAP _IOWR(ION_IOC_MAGIC, 2, struct ion_fd_data)
#define ION_IOC_CUSTOM _IOWR(ION_IOC_MAGIC, 6, struct ion_custom_data)

#define ION_IOC_SUNXI_FLUSH_RANGE 5
#define ION_IOC_SUNXI_PHYS_ADDR 7

static_assert(sizeof(ion_fd_data) == 8, "ion_fd_data");
static_assert(sizeof(ion_handle_data) == 4, "ion_handle_data");
static_assert(sizeof(sunxi_phys_data) == 12, "sunxi_phys_data");

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
static_assert(ION_IOC_ALLOC == 0xC0144900u, "ION_IOC_ALLOC on the 32-bit box");
static_assert(ION_IOC_CUSTOM == 0xC0084906u, "ION_IOC_CUSTOM on the 32-bit box");
static_assert(ION_IOC_MAP == 0xC0084902u, "ION_IOC_MAP on the 32-bit box");
static_assert(ION_IOC_FREE == 0xC0044901u, "ION_IOC_FREE on the 32-bit box");
#endif

#endif  // PLATFORM_ION_DRIVER_H_
