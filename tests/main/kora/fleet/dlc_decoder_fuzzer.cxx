// The DLC link's decoder fed the terminal's bytes in deliveries of random
// sizes: every frame it hands on holds a type and its sum, lies inside the
// 8192-byte buffer (ASan) and carries a matching sum.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "main/kora/fleet/dlc_decoder.h"
#include "main/kora/fleet/dlc_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  DlcDecoder decoder([](const uint8_t* frame, size_t len) {
    if (len < 3 || len > DlcDecoder::kBufferSize) std::abort();
    const uint16_t sum = static_cast<uint16_t>((frame[len - 2] << 8) | frame[len - 1]);
    if (DlcFrames::Checksum(frame, len - 2) != sum) std::abort();
  });
  // The first byte seeds the split sizes; the rest are the terminal's bytes.
  unsigned seed = data[0];
  size_t at = 1;
  while (at < size) {
    seed = seed * 1103515245u + 12345u;
    const size_t chunk = std::min<size_t>(size - at, 1 + (seed >> 16) % 64);
    const std::vector<uint8_t> delivery(data + at, data + at + chunk);
    decoder.Feed(delivery.data(), delivery.size());
    at += chunk;
  }
  return 0;
}
