// The SD card's layout record (72 bytes, little-endian): what the formatter
// "/kora7/bin/dodaruz -M" reads from /tmp/storage.data to lay out the slot
// files, and what the checker "/kora7/bin/riduze" reports in
// /tmp/riduze.rpt about the card it checked.
//
//   0  8  file-system id text ("rerorud" from the checker; zero otherwise)
//   8  4  state (0 = consistent)
//  12  4  zero
//  16  8  NOR share, percent       24  8  EVT share      32  8  DSM share
//  40  8  zero
//  48  4  NOR file count           52  4  EVT count      56  4  DSM count
//  60  4  zero
//  64  4  slot-file size in bytes  68  4  zero
#ifndef MAIN_KORA_STORAGE_LAYOUT_RECORD_H_
#define MAIN_KORA_STORAGE_LAYOUT_RECORD_H_

#include <cstddef>
#include <cstdint>

struct StorageLayoutRecord {
  static constexpr size_t kSize = 72;
  static constexpr size_t kIdSize = 8;
  static constexpr size_t kShares = 3;  // NOR, EVT, DSM
  // The checker's id of a card it laid out.
  static constexpr char kCheckerId[] = "rerorud";

  char id[kIdSize] = {};
  uint32_t state = 0;
  uint64_t share[kShares] = {};
  uint32_t count[kShares] = {};
  uint32_t slotSize = 0;

  // Field by field into `out` (kSize bytes).
  void Encode(uint8_t (&out)[kSize]) const;
  // Reads a record from `length` bytes; false (record unchanged) when fewer
  // than kSize bytes are given.
  bool Decode(const uint8_t* data, size_t length);
  // The id is the checker's (its first 7 characters).
  bool HasCheckerId() const;
};

#endif  // MAIN_KORA_STORAGE_LAYOUT_RECORD_H_
