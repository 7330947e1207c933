/*
 * Encodes the DRV file's headers, table entries and times, and the flash index, into fixed-size
 * byte buffers through ByteWriter. It also decodes and vets the stored index. LocalDrvTime turns a
 * time_t into the stored time form that the headers, the table and the records share. ChooseIndex
 * decodes the stored index and checks it against the card's files before the writer resumes.
 */
#include "main/kora/record/drv_format.h"

#include <cstring>
#include <ctime>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_writer.h"
#include "main/kora/system/log_ring_layout.h"

namespace drvformat {

// Ties the index size to the log ring's start, so a change to either layout fails to compile.
static_assert(kIndexSize == LogRingLayout::kIndexOffset, "the log ring's index follows the driving-data index");

namespace {
constexpr uint8_t kMainMagic[] = {0x10, 0x00, 'D', 'M'};
constexpr uint8_t kTableMagic[] = {0x20, 0x00, 'D', 'M'};
constexpr uint8_t kBlockMagic[] = {'0', '0', 'D', 'M'};
constexpr char kModelText[] = "0000";

// A text field of `size` bytes: the text, cut to leave a terminator, then
// zeros.
void TextField(ByteWriter& out, const char* text, size_t size) {
  // Writes at most size - 1 bytes of text, then zeros to the end of the field. A 40-character text
  // in a 32-byte field keeps 31 characters and one zero.
  const size_t length = strnlen(text, size - 1);
  out.Bytes(text, length);
  out.Zeros(size - length);
}
}  // namespace

DrvTime LocalDrvTime(time_t time) {
  DrvTime local;
  local.seconds = static_cast<uint32_t>(time);
  tm parts{};
  // If localtime_r fails, the offset and daylight stay 0. A tm_gmtoff of 32400 gives 540 minutes,
  // and a negative tm_isdst counts as 0.
  if (localtime_r(&time, &parts) != nullptr) {
    local.offsetMinutes = static_cast<int16_t>(parts.tm_gmtoff / 60);
    local.daylight = parts.tm_isdst > 0 ? 1 : 0;
  }
  return local;
}

void EncodeTime(const DrvTime& time, uint8_t* out) {
  ByteWriter writer(out, kTimeSize);
  writer.Le32(time.seconds);
  writer.Le16(static_cast<uint16_t>(time.offsetMinutes));
  writer.U8(time.daylight);
}

void EncodeMainHeader(const _drv_main_t& main, uint8_t* out) {
  ByteWriter writer(out, kMainHeaderSize);
  writer.Bytes(kMainMagic, sizeof(kMainMagic));
  writer.U8(1);
  writer.U8(0);
  TextField(writer, main.mac, kMainMacSize);
  TextField(writer, main.version, kMainVersionSize);
  TextField(writer, main.serial, kMainSerialSize);
  // Pads the 128 bytes between the end of the serial (134) and the model text (262).
  writer.Zeros(kMainModelOffset - writer.position());
  TextField(writer, kModelText, kMainModelSize);
  writer.U8(1);
  // Zeros from the end of the flag at 327 up to 583.
  writer.Zeros(kMainHeaderSize - writer.position());
}

void EncodeTableHeader(uint32_t blocks, uint8_t* out) {
  ByteWriter writer(out, kTableHeaderSize);
  writer.Bytes(kTableMagic, sizeof(kTableMagic));
  writer.Le32(blocks);
  writer.Zeros(kTableHeaderSize - writer.position());
}

void EncodeTableEntry(const DrvTime& start, uint32_t position, uint8_t* out) {
  EncodeTime(start, out);
  bytecodec::PutLe32(out + kTimeSize, position);
}

void EncodeBlockHeader(const DrvTime& start, const DrvTime& end, uint32_t records, uint8_t* out) {
  std::memset(out, 0, kBlockHeaderSize);
  std::memcpy(out, kBlockMagic, sizeof(kBlockMagic));
  EncodeTime(start, out + kBlockStartOffset);
  EncodeTime(end, out + kBlockEndOffset);
  out[kBlockRateOffset] = kRecordsPerSecond;
  bytecodec::PutLe32(out + kBlockCountOffset, records);
}

void EncodeIndex(const DrvIndex& index, uint8_t* out) {
  ByteWriter writer(out, kIndexSize);
  writer.Le32(index.file);
  writer.Le32(index.position);
  writer.Le32(index.blocks);
  // Zeros up to byte 76; the CRC is then computed over the 76 bytes just written.
  writer.Zeros(kIndexCrcOffset - writer.position());
  writer.Le16(bytecodec::Crc16CcittFalse(out, kIndexCrcOffset));
}

bool DecodeIndex(const uint8_t* bytes, size_t length, DrvIndex* index) {
  // On any failure the index is left untouched.
  if (bytes == nullptr || length < kIndexSize) return false;
  if (bytecodec::GetLe16(bytes + kIndexCrcOffset) != bytecodec::Crc16CcittFalse(bytes, kIndexCrcOffset)) return false;
  index->file = bytecodec::GetLe32(bytes);
  index->position = bytecodec::GetLe32(bytes + 4);
  index->blocks = bytecodec::GetLe32(bytes + 8);
  return true;
}

DrvIndexChoice ChooseIndex(const uint8_t* bytes, size_t length, uint32_t files,
                           const std::function<bool(uint32_t)>& fileExists) {
  DrvIndexChoice choice;
  if (!DecodeIndex(bytes, length, &choice.stored)) return choice;
  const DrvIndex& stored = choice.stored;
  // With files equal to 0 every stored index is rejected. A position equal to kFileSize is
  // accepted.
  if (stored.file >= files || !fileExists(stored.file) || stored.position < kBlocksOffset ||
      stored.position > kFileSize) {
    choice.outcome = DrvIndexChoice::kRejected;
    return choice;
  }
  if (stored.blocks >= kMaxBlocks) {
    choice.outcome = DrvIndexChoice::kNextFile;
    // A full file 3 with four files gives next 4, which wraps to 0. choice.index keeps the default
    // position and a zero block count.
    uint32_t next = stored.file + 1;
    // Past the last file, or at a gap in the numbering, the cycle begins
    // again at the first file.
    if (next >= files || !fileExists(next)) next = 0;
    choice.index.file = next;
    return choice;
  }
  choice.outcome = DrvIndexChoice::kStored;
  choice.index = stored;
  return choice;
}

bool IsDataFileName(const char* name) {
  // "data_" five digits ".drv", nothing more.
  static constexpr char kPrefix[] = "data_";
  static constexpr char kSuffix[] = ".drv";
  if (std::strncmp(name, kPrefix, sizeof(kPrefix) - 1) != 0) return false;
  const char* digits = name + sizeof(kPrefix) - 1;
  for (int i = 0; i < 5; ++i) {
    // A terminator fails the digit test, so a short name stops here without reading past its end.
    if (digits[i] < '0' || digits[i] > '9') return false;
  }
  return std::strcmp(digits + 5, kSuffix) == 0;
}

}  // namespace drvformat
