/*
 * Serialises and parses the 64 KiB repair block through ByteWriter and ByteReader, in the field
 * order the header's offsets fix. Encode zero-fills the block, writes the head and stores a CRC-32
 * of everything before kCrcOffset. Decode checks the length and CRC first, then reads each field
 * and rejects the block if a read runs past the head, a text lacks its NUL, or the name is not
 * plain.
 */
#include "main/kora/record/file_repair_info.h"

#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_reader.h"
#include "main/kora/base/byte_writer.h"

namespace {

// Copies the bit pattern with memcpy, so the double is stored as its 64 raw bits through Le64.
uint64_t DoubleBits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

double DoubleOf(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// A text field holds its NUL: the field copied, the last byte forced to NUL
// only when none came (the caller then rejects the block).
bool ReadText(ByteReader& reader, char* out, size_t size) {
  reader.Bytes(out, size);
  const bool terminated = std::memchr(out, '\0', size) != nullptr;
  out[size - 1] = '\0';
  return terminated;
}

void WriteText(ByteWriter& writer, const char* text, size_t size) {
  // At most size - 1 characters are written, then zeros, so the field always ends in NUL: a
  // 200-character name in the 128-byte field keeps 127 characters and one zero.
  const size_t length = strnlen(text, size - 1);
  writer.Bytes(text, length);
  writer.Zeros(size - length);
}

}  // namespace

void _file_repair_info::Encode(uint8_t* block) const {
  std::memset(block, 0, kBlockSize);
  ByteWriter writer(block, kBlockSize);
  WriteText(writer, name, kNameSize);
  writer.Le32(start);
  writer.Le32(size);
  writer.U8(complete);
  writer.Zeros(3);
  WriteText(writer, path, kPathSize);
  writer.Le64(DoubleBits(share));
  writer.Le32(slot);
  WriteText(writer, cid, kCidSize);
  // The CRC covers the head and all the zero padding, bytes 0 to kCrcOffset - 1.
  bytecodec::PutLe32(block + kCrcOffset, bytecodec::Crc32(block, kCrcOffset));
}

bool _file_repair_info::Decode(const uint8_t* block, size_t length, _file_repair_info* out) {
  std::memset(out, 0, sizeof(*out));
  if (length != kBlockSize) return false;
  if (bytecodec::GetLe32(block + kCrcOffset) != bytecodec::Crc32(block, kCrcOffset)) return false;
  // The reader is limited to the head, so the padding is never parsed.
  ByteReader reader(block, kHeadSize);
  bool texts = ReadText(reader, out->name, kNameSize);
  out->start = reader.Le32();
  out->size = reader.Le32();
  out->complete = reader.U8();
  reader.Skip(3);
  // ReadText comes first in each test, so every field is read even after an earlier text failed.
  texts = ReadText(reader, out->path, kPathSize) && texts;
  out->share = DoubleOf(reader.Le64());
  out->slot = reader.Le32();
  texts = ReadText(reader, out->cid, kCidSize) && texts;
  if (!reader.ok() || !texts || !IsPlainName(out->name)) {
    std::memset(out, 0, sizeof(*out));
    return false;
  }
  return true;
}

bool _file_repair_info::IsPlainName(const char* name) {
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}
