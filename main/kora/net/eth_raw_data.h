// eth_raw_data: one chunk of the companion camera's byte tunnel (port
// 1023), kept by value in the tunnel's queues: a length and up to 4098
// bytes.
#ifndef MAIN_KORA_NET_ETH_RAW_DATA_H_
#define MAIN_KORA_NET_ETH_RAW_DATA_H_

#include <cstddef>
#include <cstdint>

struct eth_raw_data {
  static constexpr size_t kCapacity = 4098;
  uint16_t length = 0;
  uint8_t data[kCapacity] = {};
};

static_assert(offsetof(eth_raw_data, data) == 2, "eth_raw_data layout");
static_assert(sizeof(eth_raw_data) == 4100, "eth_raw_data layout");

#endif  // MAIN_KORA_NET_ETH_RAW_DATA_H_
