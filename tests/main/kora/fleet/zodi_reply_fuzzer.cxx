// The ZodiTech back-end's reader of server replies, fed the input in
// deliveries of random sizes (as the TCP link hands on what arrived):
// every answer is 1 or 25, the reply buffer never overflows, and a
// delivery that ends in "#" always acknowledges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "main/kora/fleet/zodi_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static ZodiManager* manager = new ZodiManager();
  // The first byte seeds the split sizes; the rest are the server's bytes.
  unsigned seed = data[0];
  size_t at = 1;
  while (at < size) {
    seed = seed * 1103515245u + 12345u;
    const size_t chunk = std::min<size_t>(size - at, 1 + (seed >> 16) % 64);
    // An exact copy, so a read past the delivery is caught.
    std::vector<char> delivery(data + at, data + at + chunk);
    const int next = manager->OnReadSerial(delivery.data(), static_cast<unsigned>(delivery.size()));
    if (next != 1 && next != 25) std::abort();
    if (delivery.back() == '#' && !manager->acknowledged()) std::abort();
    at += chunk;
  }
  return 0;
}
