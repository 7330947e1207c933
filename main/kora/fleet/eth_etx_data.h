// One relay frame of the companion camera's data for the fleet terminal, as
// the FMS back-end hands it out: "[", "y", "P", the data length
// (little-endian), at most 4096 data bytes, the sum check and "_".
#ifndef MAIN_KORA_FLEET_ETH_ETX_DATA_H_
#define MAIN_KORA_FLEET_ETH_ETX_DATA_H_

#include <cstddef>
#include <cstdint>

struct eth_etx_data {
  static constexpr size_t kMaxData = 4096;
  static constexpr size_t kSize = kMaxData + 7;

  uint8_t frame[kSize] = {};

  // The frame's length by its length field (0 for an empty entry).
  size_t Length() const {
    const size_t data = frame[3] | (static_cast<size_t>(frame[4]) << 8);
    return frame[0] == 0 || data > kMaxData ? 0 : data + 7;
  }
};

#endif  // MAIN_KORA_FLEET_ETH_ETX_DATA_H_
