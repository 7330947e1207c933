// The face-ID records of the older store: a Boost.Serialization binary
// archive (BinaryArchiveReader) holding a raw u32 count and that many FaceID
// objects. The classes below are the archived ones, with their members in
// the order they were saved; FaceIdArchive reads a whole archive and turns a
// record into a _DataFaceID of today's store.
//
//   FaceID            version 1: name (string), _PFID_FaceInfo
//                     version 0: name, _PFID_FaceInfo_0
//   _PFID_FaceInfo    version 3: _FaceBase, _FaceFeat; earlier: _FaceFeat
//   _FaceBase         4 x u32, the fourth the flags
//   _FaceFeat         byte array of at most 2048 bytes (the face feature)
//   _PFID_FaceInfo_0  3 x u32, PSMRect_0, PSMPoint_0, PSMPoint_0, u32 array
//                     of at most 8, u32, array of 83 PSMPoint_0, _EyeSize_0,
//                     _FaceDir_0, PSMPoint_0, _BiologicalData_0, _FaceFeat_0,
//                     _FaceAttr_0, u32
//   PSMRect_0 4 x u32; PSMPoint_0 2 x u32; _EyeSize_0 4 x u32;
//   _FaceDir_0 3 x u32; _FaceAttr_0 4 x u32;
//   _BiologicalData_0 6 x u32, u32 array of at most 16;
//   _FaceFeat_0 byte array of at most 2048 bytes
//
// Only FaceID and _PFID_FaceInfo change with their class version: a newer
// version of those two than the ones above is refused; the others are read
// the same whatever version they carry.
#ifndef MAIN_KORA_FACE_ID_H_
#define MAIN_KORA_FACE_ID_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "main/kora/faceid/binary_archive_reader.h"
#include "main/kora/faceid/data_face_id.h"

// The archive's class ids, in the order the reader meets them.
enum FaceIdClass : int {
  kClassFaceID,
  kClassPFIDFaceInfo,
  kClassFaceBase,
  kClassFaceFeat,
  kClassPFIDFaceInfo0,
  kClassPSMRect0,
  kClassPSMPoint0,
  kClassEyeSize0,
  kClassFaceDir0,
  kClassFaceAttr0,
  kClassBiologicalData0,
  kClassFaceFeat0,
};

// A class version above every one stored: read whatever version it carries.
constexpr uint32_t kAnyClassVersion = UINT32_MAX;

// A class of plain 32-bit words.
template <int Id, size_t N>
struct ArchivedWords {
  static constexpr int kClassId = Id;
  static constexpr uint32_t kClassVersion = kAnyClassVersion;
  uint32_t value[N] = {};
  bool Load(BinaryArchiveReader& ar, uint32_t version);
};

struct PSMRect_0 : ArchivedWords<kClassPSMRect0, 4> {};
struct PSMPoint_0 : ArchivedWords<kClassPSMPoint0, 2> {};
struct _EyeSize_0 : ArchivedWords<kClassEyeSize0, 4> {};
struct _FaceDir_0 : ArchivedWords<kClassFaceDir0, 3> {};
struct _FaceAttr_0 : ArchivedWords<kClassFaceAttr0, 4> {};

struct _FaceBase : ArchivedWords<kClassFaceBase, 4> {
  uint32_t flags() const { return value[3]; }
};

// A face feature of at most 2048 bytes; bytes not stored stay zero.
template <int Id>
struct ArchivedFeature {
  static constexpr int kClassId = Id;
  static constexpr uint32_t kClassVersion = kAnyClassVersion;
  static constexpr uint32_t kSize = _DataFaceID::kFeatureSize;
  uint32_t length = 0;
  uint8_t feature[kSize] = {};
  bool Load(BinaryArchiveReader& ar, uint32_t version);
};

struct _FaceFeat : ArchivedFeature<kClassFaceFeat> {};
struct _FaceFeat_0 : ArchivedFeature<kClassFaceFeat0> {};

struct _BiologicalData_0 {
  static constexpr int kClassId = kClassBiologicalData0;
  static constexpr uint32_t kClassVersion = kAnyClassVersion;
  uint32_t value[6] = {};
  uint32_t count = 0;
  uint32_t data[16] = {};
  bool Load(BinaryArchiveReader& ar, uint32_t version);
};

struct _PFID_FaceInfo {
  static constexpr int kClassId = kClassPFIDFaceInfo;
  static constexpr uint32_t kClassVersion = 3;
  _FaceBase base;  // stored only with version 3
  _FaceFeat feat;
  bool Load(BinaryArchiveReader& ar, uint32_t version);
};

struct _PFID_FaceInfo_0 {
  static constexpr int kClassId = kClassPFIDFaceInfo0;
  static constexpr uint32_t kClassVersion = kAnyClassVersion;
  uint32_t head[3] = {};
  PSMRect_0 rect;
  PSMPoint_0 point1;
  PSMPoint_0 point2;
  uint32_t listCount = 0;
  uint32_t list[8] = {};
  uint32_t word = 0;
  uint32_t pointCount = 0;
  PSMPoint_0 points[83];
  _EyeSize_0 eyes;
  _FaceDir_0 direction;
  PSMPoint_0 point3;
  _BiologicalData_0 biological;
  _FaceFeat_0 feat;
  _FaceAttr_0 attributes;
  uint32_t last = 0;
  bool Load(BinaryArchiveReader& ar, uint32_t version);
};

// One archived driver. A version-0 record keeps only its feature (in
// info.feat) and has no flags.
struct FaceID {
  static constexpr int kClassId = kClassFaceID;
  static constexpr uint32_t kClassVersion = 1;
  std::string name;
  uint32_t version = 0;
  _PFID_FaceInfo info;
  bool Load(BinaryArchiveReader& ar, uint32_t version);
};

class FaceIdArchive {
 public:
  // The flag bit of a record stored as type 2.
  static constexpr uint32_t kType2Flag = 0x2;

  // Whether `data` is an archive (begins with its signature).
  static bool IsArchive(const uint8_t* data, size_t size);

  // Reads the archive's count and records, keeping the last `keep` records
  // read in `records` (emptied first) and the stored count in `total`. True
  // only when the whole archive was read; otherwise `records` holds what was
  // read before the error, and `error` says what it was.
  static bool Read(const uint8_t* data, size_t size, size_t keep, std::deque<FaceID>* records, uint32_t* total,
                   std::string* error);

  // The store's record for an archived one: type 2 when the type-2 flag is
  // set (else 1), `index`, the first `maxNameChars` characters of the name,
  // the feature as feature 1, everything else zero.
  static void ToDataFaceID(const FaceID& record, uint16_t index, size_t maxNameChars, _DataFaceID* out);
};

#endif  // MAIN_KORA_FACE_ID_H_
