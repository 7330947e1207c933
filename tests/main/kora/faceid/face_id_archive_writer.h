// Writes face-ID archives of the older store with Boost.Serialization's own
// machinery (class information, tracking, class versions, arrays), as the
// box's 32-bit little-endian binary_oarchive did: a binary_oarchive whose
// size_t fields (string lengths, array counts) and header are those of the
// 32-bit target. The archived classes are declared here with the members
// of the old software, in their saved order.
#ifndef TESTS_MAIN_KORA_FACE_ID_ARCHIVE_WRITER_H_
#define TESTS_MAIN_KORA_FACE_ID_ARCHIVE_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

struct ArchiveDriver {
  std::string name;
  uint32_t flags = 0;              // _FaceBase's fourth word
  std::vector<uint8_t> feature;    // at most 2048 bytes
};

struct ArchiveForm {
  // FaceID's class version (0: _PFID_FaceInfo_0 records, 1: _PFID_FaceInfo).
  unsigned faceIdVersion = 1;
  // _PFID_FaceInfo's class version (3 stores a _FaceBase).
  unsigned faceInfoVersion = 3;
  // FaceID objects tracked (object ids in the archive).
  bool tracked = false;
  // The library version in the header (Boost 1.69 writes 17).
  uint16_t libraryVersion = 17;
  // This machine's own binary_oarchive instead (64-bit sizes).
  bool native = false;
};

// The archive of `drivers` (count as a raw u32, then the records).
std::string WriteFaceIdArchive(const std::vector<ArchiveDriver>& drivers, const ArchiveForm& form = ArchiveForm());

// A feature of `length` bytes from a seed.
std::vector<uint8_t> ArchiveFeature(uint8_t seed, size_t length = 2048);

#endif  // TESTS_MAIN_KORA_FACE_ID_ARCHIVE_WRITER_H_
