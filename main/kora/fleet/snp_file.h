// One stored snapshot of the SD-card snapshot store: a JPEG cut into
// 128-byte pieces, each carried by a 187-byte block record. Blocks are kept
// as their stored bytes (little-endian fields); SnpBlock builds and reads
// them field by field.
#ifndef MAIN_KORA_FLEET_SNP_FILE_H_
#define MAIN_KORA_FLEET_SNP_FILE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The fields of one block record (offsets in the 187 stored bytes).
struct SnpBlockFields {
  uint16_t recordCount = 0xFFFF;  // 2: records in the transfer (0xFFFF stored)
  uint16_t sequence = 0xFFFF;     // 4: this record's number in the transfer
  uint8_t eventBit = 0;           // 6
  uint16_t year = 0;              // 7
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;  // 9..13
  int32_t latitude = 0;           // 14: x 10000
  int32_t longitude = 0;          // 18
  char serial[15] = {};           // 22
  uint8_t speed = 0;              // 37
  uint8_t speedUnit = 0;          // 38
  char driver[10] = {};           // 39
  uint32_t blockIndex = 0;        // from 0: 49 (/256) and 57 (from 1, low byte)
  uint32_t blockCount = 0;        // 50 (/256) and 58 (low byte)
  uint8_t dataLength = 0;         // 52
  uint32_t jpegSize = 0;          // 53
};

class SnpBlock {
 public:
  static constexpr size_t kSize = 187;
  static constexpr size_t kDataOffset = 59;
  static constexpr size_t kDataSize = 128;
  static constexpr size_t kDataLengthOffset = 52;

  using Bytes = std::array<uint8_t, kSize>;

  // The stored bytes of a block: the fields little-endian, `data` (at most
  // 128 bytes, zero-padded).
  static Bytes Build(const SnpBlockFields& fields, const uint8_t* data, size_t length);
  // Sets the transfer's record count and sequence number (little-endian, as
  // stored).
  static void Stamp(Bytes& block, uint16_t recordCount, uint16_t sequence);
  // Turns the multi-byte fields of a stored block big-endian for sending.
  static void ToBigEndian(Bytes& block);
  // The data length the block declares, held to 128.
  static size_t DataLength(const Bytes& block);
};

// "BPNS", the block count, the blocks and the 16-bit sum of all block
// bytes, as the store keeps it.
struct SNP_FILE {
  static constexpr uint32_t kDescriptor = 0x534E5042;  // "BPNS" read little-endian
  static constexpr size_t kHeadSize = 8;
  static constexpr size_t kSumSize = 2;

  uint32_t descriptor = kDescriptor;
  std::vector<SnpBlock::Bytes> blocks;
  uint16_t sum = 0;

  // Bytes the record takes in the store.
  size_t StoredSize() const { return kHeadSize + blocks.size() * SnpBlock::kSize + kSumSize; }
};

// A JPEG as a record: ceil(size / 128) blocks, each with `common`'s fields,
// its index, the block count, its data length and the JPEG's size. Empty
// for an empty image or one of more than `maxBlocks` blocks.
SNP_FILE MakeSnpRecord(const uint8_t* jpeg, size_t size, const SnpBlockFields& common, size_t maxBlocks);

// 16-bit sum (modulo 65536) of all block bytes.
uint16_t makeSNPCheckSum(const SNP_FILE& record);
// Every block of the record big-endian (SnpBlock::ToBigEndian).
void SNPFileconvertByteOder(SNP_FILE* record);

#endif  // MAIN_KORA_FLEET_SNP_FILE_H_
