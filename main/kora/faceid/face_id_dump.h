// The byte form of the face-ID store (little-endian), as the NAND copies,
// the "faceid.bin" dump files and the single-driver files hold it:
//
//   offset 0             u16  count
//   offset 2             u16  count again
//   offset 4 + 4116 x i  entry i:
//     +0     u16   type
//     +2     u16   index
//     +4     16    name, NUL-padded (a 16-byte name has no terminator)
//     +20    2048  feature 1
//     +2068  2048  feature 2
//
// A single-driver file is a dump of one entry (4120 bytes); the NAND copy
// adds a checksum byte (FaceIDManager). The wide form handed to the
// algorithm has 4228-byte entries laid out like _DataFaceID: type, index,
// the 16 name bytes, 112 zero bytes, feature 1 at 132, feature 2 at 2180.
#ifndef MAIN_KORA_FACE_ID_DUMP_H_
#define MAIN_KORA_FACE_ID_DUMP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "main/kora/faceid/data_face_id.h"

class FaceIdDump {
 public:
  static constexpr size_t kHeaderSize = 4;
  static constexpr size_t kNameBytes = 16;
  static constexpr size_t kTypeOffset = 0;
  static constexpr size_t kIndexOffset = 2;
  static constexpr size_t kNameOffset = 4;
  static constexpr size_t kFeature1Offset = kNameOffset + kNameBytes;
  static constexpr size_t kFeature2Offset = kFeature1Offset + _DataFaceID::kFeatureSize;
  static constexpr size_t kEntrySize = kFeature2Offset + _DataFaceID::kFeatureSize;
  static constexpr size_t kWideEntrySize = sizeof(_DataFaceID);
  static constexpr size_t kSingleDriverSize = kHeaderSize + kEntrySize;
  // Entries a store holds at most.
  static constexpr int kMaxEntries = 200;

  // The length of a dump of `count` entries (0 for none).
  static size_t Length(size_t count, bool wide);

  // Writes the dump of `faces` into `buffer` (`size` bytes): the length, or
  // 0 with nothing written when the list is empty or the buffer too small.
  static size_t Write(const std::vector<_DataFaceID>& faces, bool wide, uint8_t* buffer, size_t size);
  // Writes the header words (both `count`).
  static void WriteHeader(uint16_t count, uint8_t* out);
  // Writes one narrow entry (kEntrySize bytes).
  static void WriteEntry(const _DataFaceID& face, uint8_t* out);
  // Reads one narrow entry: the 16 name bytes, the rest of the name zero.
  static void ReadEntry(const uint8_t* in, _DataFaceID* out);

  enum class Parse {
    kOk,     // entries read (at most kMaxEntries)
    kEmpty,  // fewer than 4 bytes, or a count of 0: no entries
    kShort,  // the data ends before the entries it announces
  };
  // Reads a dump: the count is the first header word; of a larger count
  // only the first kMaxEntries entries are read (and must be present).
  // `stored` receives the count of the header.
  static Parse Read(const uint8_t* data, size_t size, std::vector<_DataFaceID>* faces, uint16_t* stored);
};

static_assert(FaceIdDump::kEntrySize == 4116, "a dump entry is 4116 bytes");
static_assert(FaceIdDump::kSingleDriverSize == 4120, "a single-driver file is 4120 bytes");
static_assert(FaceIdDump::kWideEntrySize == 4228, "a wide dump entry is 4228 bytes");
static_assert(offsetof(_DataFaceID, feature1) == 132 && offsetof(_DataFaceID, feature2) == 2180,
              "the wide entry follows _DataFaceID");

#endif  // MAIN_KORA_FACE_ID_DUMP_H_
