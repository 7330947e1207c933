/*
 * Builds the 187-byte block records of a snapshot from a JPEG, one block per 128-byte piece, with
 * every field written little-endian at its fixed offset. The multi-byte fields can later be
 * flipped to big-endian for sending. MakeSnpRecord cuts the image and fills the per-block fields,
 * and makeSNPCheckSum sums the block bytes for the store.
 */
#include "main/kora/fleet/snp_file.h"

#include <algorithm>
#include <utility>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_writer.h"

namespace {
// Offsets of the multi-byte fields that are turned big-endian, with width.
constexpr std::pair<size_t, size_t> kWideFields[] = {{2, 2}, {4, 2}, {7, 2}, {14, 4}, {18, 4}, {53, 4}};
}  // namespace

SnpBlock::Bytes SnpBlock::Build(const SnpBlockFields& f, const uint8_t* data, size_t length) {
  Bytes block{};
  ByteWriter w(block.data(), block.size());
  w.U8('y');
  w.U8(4);
  w.Le16(f.recordCount);
  w.Le16(f.sequence);
  w.U8(f.eventBit);
  w.Le16(f.year);
  for (uint8_t v : {f.month, f.day, f.hour, f.minute, f.second}) w.U8(v);
  w.Le32(static_cast<uint32_t>(f.latitude));
  w.Le32(static_cast<uint32_t>(f.longitude));
  w.Bytes(f.serial, sizeof(f.serial));
  w.U8(f.speed);
  w.U8(f.speedUnit);
  w.Bytes(f.driver, sizeof(f.driver));
  // Block index and block count are split. Their high bytes (÷256) go to 49 and 50, and their low
  // bytes to 57 and 58, where the index counts from 1. For example, index 300 of 310 stores 1, 1,
  // then 45 and 54.
  w.U8(static_cast<uint8_t>(f.blockIndex / 256));
  w.U8(static_cast<uint8_t>(f.blockCount / 256));
  w.U8(0);
  w.U8(f.dataLength);
  w.Le32(f.jpegSize);
  w.U8(static_cast<uint8_t>(f.blockIndex + 1));
  w.U8(static_cast<uint8_t>(f.blockCount));
  // Data starts at 59 and fills at most 128 bytes; the rest of the zero-initialized block stays as
  // padding.
  if (data != nullptr && length > 0) w.Bytes(data, std::min(length, kDataSize));
  return block;
}

void SnpBlock::Stamp(Bytes& block, uint16_t recordCount, uint16_t sequence) {
  bytecodec::PutLe16(block.data() + 2, recordCount);
  bytecodec::PutLe16(block.data() + 4, sequence);
}

void SnpBlock::ToBigEndian(Bytes& block) {
  for (const auto& field : kWideFields) std::reverse(block.begin() + field.first, block.begin() + field.first + field.second);
}

size_t SnpBlock::DataLength(const Bytes& block) { return std::min<size_t>(block[kDataLengthOffset], kDataSize); }

SNP_FILE MakeSnpRecord(const uint8_t* jpeg, size_t size, const SnpBlockFields& common, size_t maxBlocks) {
  SNP_FILE record;
  // Ceiling division: a 300-byte JPEG gives 3 blocks carrying 128, 128 and 44 bytes. A null image,
  // size 0 or too many blocks returns an empty record.
  const size_t blocks = (size + SnpBlock::kDataSize - 1) / SnpBlock::kDataSize;
  if (jpeg == nullptr || blocks == 0 || blocks > maxBlocks) return record;
  record.blocks.reserve(blocks);
  SnpBlockFields fields = common;
  fields.blockCount = static_cast<uint32_t>(blocks);
  fields.jpegSize = static_cast<uint32_t>(size);
  for (size_t i = 0; i < blocks; ++i) {
    const size_t offset = i * SnpBlock::kDataSize;
    const size_t length = std::min(SnpBlock::kDataSize, size - offset);
    fields.blockIndex = static_cast<uint32_t>(i);
    fields.dataLength = static_cast<uint8_t>(length);
    record.blocks.push_back(SnpBlock::Build(fields, jpeg + offset, length));
  }
  record.sum = makeSNPCheckSum(record);
  return record;
}

uint16_t makeSNPCheckSum(const SNP_FILE& record) {
  uint16_t sum = 0;
  for (const SnpBlock::Bytes& block : record.blocks) {
    // The uint16_t cast makes the total wrap modulo 65536.
    sum = static_cast<uint16_t>(sum + bytecodec::Sum16(block.data(), block.size()));
  }
  return sum;
}

void SNPFileconvertByteOder(SNP_FILE* record) {
  if (record == nullptr) return;
  for (SnpBlock::Bytes& block : record->blocks) SnpBlock::ToBigEndian(block);
}
