#include "main/kora/faceid/face_id.h"

#include <cstring>
#include <limits>

#include "main/kora/base/device_debug.h"

namespace {

// Reads one object of T: its preamble, then (unless it refers to an object
// read before) its members. A class version newer than T knows is refused.
template <class T>
bool LoadObject(BinaryArchiveReader& ar, T* object) {
  uint32_t version = 0;
  bool load = false;
  if (!ar.BeginObject(T::kClassId, &version, &load)) return false;
  if (version > T::kClassVersion) return ar.Fail("class version newer than known");
  return !load || object->Load(ar, version);
}

bool LoadWords(BinaryArchiveReader& ar, uint32_t* words, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!ar.ReadU32(&words[i])) return false;
  }
  return true;
}

// A u32 array of at most `bound` elements into `words`.
bool LoadWordArray(BinaryArchiveReader& ar, uint32_t* words, uint32_t bound, uint32_t* count) {
  return ar.ReadArrayCount(bound, 4, count) && LoadWords(ar, words, *count);
}

}  // namespace

template <int Id, size_t N>
bool ArchivedWords<Id, N>::Load(BinaryArchiveReader& ar, uint32_t /*version*/) {
  return LoadWords(ar, value, N);
}

template <int Id>
bool ArchivedFeature<Id>::Load(BinaryArchiveReader& ar, uint32_t /*version*/) {
  return ar.ReadArrayCount(kSize, 1, &length) && ar.ReadBytes(feature, length);
}

bool _BiologicalData_0::Load(BinaryArchiveReader& ar, uint32_t /*version*/) {
  return LoadWords(ar, value, 6) && LoadWordArray(ar, data, 16, &count);
}

bool _PFID_FaceInfo::Load(BinaryArchiveReader& ar, uint32_t version) {
  if (version == 3 && !LoadObject(ar, &base)) return false;
  return LoadObject(ar, &feat);
}

bool _PFID_FaceInfo_0::Load(BinaryArchiveReader& ar, uint32_t /*version*/) {
  if (!LoadWords(ar, head, 3) || !LoadObject(ar, &rect) || !LoadObject(ar, &point1) || !LoadObject(ar, &point2) ||
      !LoadWordArray(ar, list, 8, &listCount) || !ar.ReadU32(&word)) {
    return false;
  }
  if (!ar.ReadArrayCount(83, 0, &pointCount)) return false;
  for (uint32_t i = 0; i < pointCount; ++i) {
    if (!LoadObject(ar, &points[i])) return false;
  }
  return LoadObject(ar, &eyes) && LoadObject(ar, &direction) && LoadObject(ar, &point3) &&
         LoadObject(ar, &biological) && LoadObject(ar, &feat) && LoadObject(ar, &attributes) && ar.ReadU32(&last);
}

bool FaceID::Load(BinaryArchiveReader& ar, uint32_t classVersion) {
  version = classVersion;
  DeviceDebug::Print(DeviceDebug::White, "face id version:%d\n%s\n", static_cast<int>(classVersion), "");
  if (!ar.ReadString(&name, std::numeric_limits<size_t>::max())) return false;
  if (classVersion >= 1) return LoadObject(ar, &info);
  // Of a version-0 record only the feature is kept.
  _PFID_FaceInfo_0 old;
  if (!LoadObject(ar, &old)) return false;
  info = _PFID_FaceInfo();
  info.feat.length = old.feat.length;
  std::memcpy(info.feat.feature, old.feat.feature, sizeof(info.feat.feature));
  return true;
}

bool FaceIdArchive::IsArchive(const uint8_t* data, size_t size) { return BinaryArchiveReader::HasSignature(data, size); }

bool FaceIdArchive::Read(const uint8_t* data, size_t size, size_t keep, std::deque<FaceID>* records, uint32_t* total,
                         std::string* error) {
  records->clear();
  *total = 0;
  BinaryArchiveReader ar(data, size);
  uint32_t count = 0;
  // Every record takes at least four bytes (a name's length word, or the
  // object id of a record stored before): a count the data cannot hold is
  // refused before anything is read.
  if (ar.ReadHeader() && ar.ReadU32(&count)) {
    if (count > ar.left() / 4) ar.Fail("record count larger than the archive");
  }
  if (!ar.failed()) *total = count;
  for (uint32_t i = 0; i < count && !ar.failed(); ++i) {
    FaceID record;
    if (!LoadObject(ar, &record)) break;
    if (keep == 0) continue;
    if (records->size() == keep) records->pop_front();
    records->push_back(std::move(record));
  }
  if (error != nullptr) *error = ar.error();
  return !ar.failed();
}

void FaceIdArchive::ToDataFaceID(const FaceID& record, uint16_t index, size_t maxNameChars, _DataFaceID* out) {
  std::memset(out, 0, sizeof(*out));
  out->type = (record.info.base.flags() & kType2Flag) != 0 ? 2 : 1;
  out->index = index;
  // The name stops at its first NUL, at most maxNameChars characters, and
  // always leaves the field terminated.
  size_t length = strnlen(record.name.c_str(), record.name.size());
  if (length > maxNameChars) length = maxNameChars;
  if (length > sizeof(out->name) - 1) length = sizeof(out->name) - 1;
  std::memcpy(out->name, record.name.data(), length);
  std::memcpy(out->feature1, record.info.feat.feature, sizeof(out->feature1));
}
