// Physically contiguous, cache-managed buffers from the ION allocator
// ("/dev/ion") for the camera, display and encoder paths, which need both a
// process address and the physical address of each buffer.
#ifndef MAIN_KORA_KORA_ION_H_
#define MAIN_KORA_KORA_ION_H_

#include <cstdint>

// One buffer, owned by its user. An empty record (as constructed, and after
// a failed allocation or a free) has handle 0 and both descriptors -1;
// freeing an empty record does nothing.
struct kora_ion_buffer {
  void* virt = nullptr;  // process address
  uint32_t phys = 0;     // physical address
  uint32_t length = 0;   // bytes
  uint32_t handle = 0;   // ION handle
  int fd = -1;           // shared buffer descriptor
  int ion_fd = -1;       // descriptor of /dev/ion
};

// Opens "/dev/ion" read-only into b; true when that worked.
bool kora_ion_new(kora_ion_buffer* b);
// Allocates `length` bytes, learns their physical address and maps them;
// false (record empty, nothing held) on any failure.
bool kora_ion_mem_alloc(kora_ion_buffer* b, uint32_t length);
// Writes the CPU cache back for the whole buffer; 0 on success.
int kora_ion_mem_flush(kora_ion_buffer* b);
// Unmaps the buffer, closes its shared descriptor and frees the handle;
// returns the free request's result (0 when there was no handle).
int kora_ion_mem_free(kora_ion_buffer* b);
// kora_ion_mem_free, then closes "/dev/ion".
int kora_ion_free(kora_ion_buffer* b);

// Forgets that the direct cache-flush request worked (for tests: the flag is
// process-wide).
void kora_ion_reset_flush_mode();

#endif  // MAIN_KORA_KORA_ION_H_
