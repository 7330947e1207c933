/*
 * Encodes and decodes the store's byte form. Length sizes a dump, WriteHeader and WriteEntry lay
 * down its pieces, and Write repeats them at a fixed stride. Read walks the same stride with
 * ReadEntry. Narrow and wide entries share WriteFields and differ only in the zero gap after the
 * 16 name bytes; Read always takes narrow entries.
 */
#include "main/kora/faceid/face_id_dump.h"

#include <algorithm>
#include <cstring>

#include "main/kora/base/byte_reader.h"
#include "main/kora/base/byte_writer.h"

// Two drivers give 4 + 2 x 4116 = 8236 bytes narrow, or 4 + 2 x 4228 = 8460 bytes wide.
size_t FaceIdDump::Length(size_t count, bool wide) {
  if (count == 0) return 0;
  return kHeaderSize + count * (wide ? kWideEntrySize : kEntrySize);
}

void FaceIdDump::WriteHeader(uint16_t count, uint8_t* out) {
  ByteWriter writer(out, kHeaderSize);
  writer.Le16(count);
  writer.Le16(count);
}

namespace {

// Type, index, the 16 persisted name bytes (zero after the name's end),
// `gap` zero bytes, then both features.
void WriteFields(const _DataFaceID& face, size_t gap, ByteWriter* writer) {
  writer->Le16(face.type);
  writer->Le16(face.index);
  // The copy stops at the first NUL or after 16 bytes, and the local buffer starts zeroed, so
  // bytes past the name's end are written as zero.
  char name[FaceIdDump::kNameBytes] = {};
  std::memcpy(name, face.name, strnlen(face.name, FaceIdDump::kNameBytes));
  writer->Bytes(name, sizeof(name));
  writer->Zeros(gap);
  writer->Bytes(face.feature1, sizeof(face.feature1));
  writer->Bytes(face.feature2, sizeof(face.feature2));
}

// The wide entry's gap: the rest of _DataFaceID's 128-byte name area.
constexpr size_t kWideGap = offsetof(_DataFaceID, feature1) - FaceIdDump::kFeature1Offset;
static_assert(kWideGap == 112, "112 name bytes are not written in the wide form");

}  // namespace

void FaceIdDump::WriteEntry(const _DataFaceID& face, uint8_t* out) {
  ByteWriter writer(out, kEntrySize);
  WriteFields(face, 0, &writer);
}

void FaceIdDump::ReadEntry(const uint8_t* in, _DataFaceID* out) {
  std::memset(out, 0, sizeof(*out));
  ByteReader reader(in, kEntrySize);
  out->type = reader.Le16();
  out->index = reader.Le16();
  reader.Bytes(out->name, kNameBytes);
  reader.Bytes(out->feature1, sizeof(out->feature1));
  reader.Bytes(out->feature2, sizeof(out->feature2));
}

size_t FaceIdDump::Write(const std::vector<_DataFaceID>& faces, bool wide, uint8_t* buffer, size_t size) {
  const size_t length = Length(faces.size(), wide);
  // More than UINT16_MAX faces is also refused, because the u16 header cannot count them.
  if (length == 0 || buffer == nullptr || length > size || faces.size() > UINT16_MAX) return 0;
  WriteHeader(static_cast<uint16_t>(faces.size()), buffer);
  const size_t entrySize = wide ? kWideEntrySize : kEntrySize;
  for (size_t i = 0; i < faces.size(); ++i) {
    ByteWriter writer(buffer + kHeaderSize + i * entrySize, entrySize);
    WriteFields(faces[i], wide ? kWideGap : 0, &writer);
  }
  return length;
}

FaceIdDump::Parse FaceIdDump::Read(const uint8_t* data, size_t size, std::vector<_DataFaceID>* faces,
                                   uint16_t* stored) {
  faces->clear();
  *stored = 0;
  if (data == nullptr || size < kHeaderSize) return Parse::kEmpty;
  ByteReader reader(data, size);
  *stored = reader.Le16();
  if (*stored == 0) return Parse::kEmpty;
  // A header of 250 reads 200 entries, and the data must then hold at least 4 + 200 x 4116 =
  // 823204 bytes or the result is kShort.
  const size_t count = std::min<size_t>(*stored, kMaxEntries);
  if (size < kHeaderSize + count * kEntrySize) return Parse::kShort;
  faces->resize(count);
  for (size_t i = 0; i < count; ++i) ReadEntry(data + kHeaderSize + i * kEntrySize, &(*faces)[i]);
  return Parse::kOk;
}
