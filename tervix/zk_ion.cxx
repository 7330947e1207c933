/*
 * Wraps the core ION calls so that a failed allocation holds nothing, and a freed or failed handle
 * is value-initialized afterwards.
 */
#include "tervix/zk_ion.h"

#include "tervix/zk_log.h"

bool ZkIonAlloc(zk_ion_alloc_handle* handle, unsigned len) {
  if (!kora_ion_new(handle)) {
    ZK_ERROR("error");
    return false;
  }
  // A zero length fails like a refused allocation, and the buffer already opened is freed first.
  if (len == 0 || !kora_ion_mem_alloc(handle, len)) {
    ZK_ERROR("error");
    kora_ion_free(handle);
    *handle = zk_ion_alloc_handle{};
    return false;
  }
  kora_ion_mem_flush(handle);
  return true;
}

void ZkIonFree(zk_ion_alloc_handle* handle) {
  if (handle->ion_fd < 0 && handle->handle == 0) return;
  kora_ion_free(handle);
  *handle = zk_ion_alloc_handle{};
}
