// Physically contiguous memory for the media library's pools: the core's
// ION buffer record and steps (main/kora/device/kora_ion.h) under the
// library's names.
#ifndef TERVIX_ZK_ION_H_
#define TERVIX_ZK_ION_H_

#include <cstdint>

#include "main/kora/device/kora_ion.h"

using zk_ion_alloc_handle = kora_ion_buffer;

// Opens "/dev/ion", allocates `len` bytes with their physical address and
// maps them; false ("error" line, nothing held) on any failure.
bool ZkIonAlloc(zk_ion_alloc_handle* handle, unsigned len);
// Unmaps and frees the buffer and closes the descriptors; an empty handle
// is left as it is.
void ZkIonFree(zk_ion_alloc_handle* handle);

#endif  // TERVIX_ZK_ION_H_
