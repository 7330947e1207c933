// The 'U' frame assembler under any byte stream: every frame it hands on
// starts with 'U' and a type letter, ends with '_', has the length its
// length byte says and, where the type's checksum is tested, a right one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fompkg/micom_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fompkg::micom_packet;
  fompkg::MicomPacketAssembler assembler;
  for (size_t i = 0; i < size; ++i) {
    if (!assembler.Add(data[i])) continue;
    const uint8_t* f = assembler.frame();
    const size_t n = assembler.frameSize();
    if (n < kOverhead || n > kBufferSize || f[0] != kFrom || !IsType(f[1]) || f[n - 1] != kTrailer ||
        static_cast<size_t>(f[2] - kLengthBase) + kOverhead != n ||
        (ChecksumTested(f[1]) && Checksum(f + 1, n - 3) != f[n - 2])) {
      std::abort();
    }
  }
  return 0;
}
