/*
 * Converts StorageLayoutRecord to and from its fixed 72-byte little-endian image. Encode and
 * Decode write and skip the zero gaps at the same places, so both agree on every offset in the
 * header's table.
 */
#include "main/kora/device/storage_layout_record.h"

#include <cstring>

#include "main/kora/base/byte_reader.h"
#include "main/kora/base/byte_writer.h"

constexpr char StorageLayoutRecord::kCheckerId[];

namespace {
constexpr size_t kCheckerIdLength = sizeof(StorageLayoutRecord::kCheckerId) - 1;
static_assert(kCheckerIdLength == 7, "the checker's id is compared over 7 characters");
}  // namespace

// The written sizes add up to kSize: 8+4+4+3×8+8+3×4+4+4+4 = 72, with the last 4 zero bytes at
// offset 68.
void StorageLayoutRecord::Encode(uint8_t (&out)[kSize]) const {
  ByteWriter writer(out, kSize);
  writer.Bytes(id, kIdSize);
  writer.Le32(state);
  writer.Zeros(4);
  for (uint64_t value : share) writer.Le64(value);
  writer.Zeros(8);
  for (uint32_t value : count) writer.Le32(value);
  writer.Zeros(4);
  writer.Le32(slotSize);
  writer.Zeros(4);
}

bool StorageLayoutRecord::Decode(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kSize) return false;
  // The reader is bounded to kSize even when more bytes are given, so anything after the record is
  // ignored.
  ByteReader reader(data, kSize);
  reader.Bytes(id, kIdSize);
  state = reader.Le32();
  reader.Skip(4);
  for (uint64_t& value : share) value = reader.Le64();
  reader.Skip(8);
  for (uint32_t& value : count) value = reader.Le32();
  reader.Skip(4);
  slotSize = reader.Le32();
  return reader.ok();
}

// strncmp stops after 7 characters, so id need not hold a terminator within its 8 bytes, and the
// eighth byte is never compared.
bool StorageLayoutRecord::HasCheckerId() const { return std::strncmp(id, kCheckerId, kCheckerIdLength) == 0; }
