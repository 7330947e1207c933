// Owns one ION buffer (kora_ion.h) with its allocator descriptor: allocated
// by Allocate, given back by Free or at destruction, exactly once.
#ifndef MAIN_KORA_ION_BUFFER_H_
#define MAIN_KORA_ION_BUFFER_H_

#include <cstdint>

#include "main/kora/device/kora_ion.h"

class IonBuffer {
 public:
  IonBuffer() = default;
  ~IonBuffer() { Free(); }

  IonBuffer(const IonBuffer&) = delete;
  IonBuffer& operator=(const IonBuffer&) = delete;

  // Opens the allocator and allocates `length` bytes with a physical
  // address, then writes the cache back; false (nothing held) on failure.
  bool Allocate(uint32_t length) {
    Free();
    if (!kora_ion_new(&mBuffer) || !kora_ion_mem_alloc(&mBuffer, length) || mBuffer.phys == 0) {
      Free();
      return false;
    }
    kora_ion_mem_flush(&mBuffer);
    return true;
  }

  // Gives the buffer and the allocator descriptor back; nothing when none is
  // held.
  void Free() {
    if (mBuffer.ion_fd >= 0 || mBuffer.handle != 0) kora_ion_free(&mBuffer);
    mBuffer = kora_ion_buffer{};
  }

  bool held() const { return mBuffer.virt != nullptr; }
  uint8_t* virt() const { return static_cast<uint8_t*>(mBuffer.virt); }
  uint32_t phys() const { return mBuffer.phys; }
  uint32_t length() const { return mBuffer.length; }

 private:
  kora_ion_buffer mBuffer;
};

#endif  // MAIN_KORA_ION_BUFFER_H_
