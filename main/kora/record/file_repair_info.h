// The repair block of a slot file: the last 64 KiB of every 40 MiB slot on
// the SD card say which recording the slot holds, so that the next mount can
// give a slot its name back after a power loss. The block is read from the
// card, so it is outside input: it is decoded field by field and trusted
// only when its CRC matches, its texts end within their fields and its file
// name is a plain name (no directory part).
//
// Layout (little-endian): name[128], u32 start time, u32 size, u8 complete,
// 3 zero bytes, directory path[128], f64 share, u32 slot number, CID[33],
// zeros up to the CRC-32 (ISO-HDLC) of bytes 0..65531 stored at 65532.
#ifndef MAIN_KORA_RECORD_FILE_REPAIR_INFO_H_
#define MAIN_KORA_RECORD_FILE_REPAIR_INFO_H_

#include <cstddef>
#include <cstdint>

struct _file_repair_info {
  static constexpr size_t kNameSize = 128;
  static constexpr size_t kPathSize = 128;
  static constexpr size_t kCidSize = 33;

  static constexpr size_t kNameOffset = 0;
  static constexpr size_t kStartOffset = kNameOffset + kNameSize;
  static constexpr size_t kSizeOffset = kStartOffset + 4;
  static constexpr size_t kCompleteOffset = kSizeOffset + 4;
  static constexpr size_t kPathOffset = kCompleteOffset + 1 + 3;
  static constexpr size_t kShareOffset = kPathOffset + kPathSize;
  static constexpr size_t kSlotOffset = kShareOffset + 8;
  static constexpr size_t kCidOffset = kSlotOffset + 4;
  static constexpr size_t kHeadSize = kCidOffset + kCidSize;
  // The whole block, and where its CRC sits.
  static constexpr size_t kBlockSize = 65536;
  static constexpr size_t kCrcOffset = kBlockSize - 4;

  char name[kNameSize];
  uint32_t start;
  uint32_t size;
  uint8_t complete;
  char path[kPathSize];
  double share;
  uint32_t slot;
  char cid[kCidSize];

  // Writes the block (head, zeros, CRC) into `block` of kBlockSize bytes.
  void Encode(uint8_t* block) const;
  // Reads a block of `length` bytes into `out`: true when it is whole
  // (kBlockSize bytes), its CRC matches, the three texts end within their
  // fields and the name is a plain file name. `out` is zeroed otherwise.
  static bool Decode(const uint8_t* block, size_t length, _file_repair_info* out);
  // A name that can only address a file inside its own directory: not
  // empty, not "." or "..", no '/'.
  static bool IsPlainName(const char* name);
};

static_assert(_file_repair_info::kStartOffset == 128, "start time at 128");
static_assert(_file_repair_info::kCompleteOffset == 136, "complete flag at 136");
static_assert(_file_repair_info::kPathOffset == 140, "directory path at 140");
static_assert(_file_repair_info::kShareOffset == 268, "share at 268");
static_assert(_file_repair_info::kSlotOffset == 276, "slot number at 276");
static_assert(_file_repair_info::kCidOffset == 280, "card CID at 280");
static_assert(_file_repair_info::kHeadSize == 313, "a 313-byte head");
static_assert(_file_repair_info::kCrcOffset == 65532, "CRC in the block's last four bytes");

#endif  // MAIN_KORA_RECORD_FILE_REPAIR_INFO_H_
