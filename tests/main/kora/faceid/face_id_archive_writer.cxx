/*
 * Writes face-ID archives the way the 32-bit target does, using Boost.Serialization's machinery.
 * TargetOArchive writes its own header by hand and narrows string lengths and collection counts to
 * u32. The structs mirror the old classes; Traits fixes each class's version and tracking, and
 * serialize receives that version. WriteFaceIdArchive picks either TargetOArchive or Boost's own
 * binary_oarchive. SaveForm maps the runtime ArchiveForm onto template versions, SaveTracking
 * chooses tracking, and Save writes a raw u32 count followed by the records. The explicit
 * instantiations compile Boost's .ipp bodies for the derived archive class.
 */
#include "tests/main/kora/faceid/face_id_archive_writer.h"

#include <boost/archive/binary_oarchive.hpp>
#include <boost/archive/binary_oarchive_impl.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_oarchive.ipp>
#include <boost/archive/impl/basic_binary_oprimitive.ipp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/traits.hpp>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

// binary_oarchive as the 32-bit target writes it: u32 string lengths and
// array counts, and the target's header (written here, Boost's own would
// record this machine's sizes and library version).
class TargetOArchive
    : public boost::archive::binary_oarchive_impl<TargetOArchive, char, std::char_traits<char>> {
  using Base = boost::archive::binary_oarchive_impl<TargetOArchive, char, std::char_traits<char>>;

 public:
  // no_header stops Boost writing its header. This constructor then writes u32 22, the 22
  // signature characters, the u16 library version, four size bytes and i32 1 as the byte-order
  // word. That is 4+22+2+4+4 = 36 bytes, the kCountOffset used by the test. All of it is written
  // in host byte order.
  TargetOArchive(std::ostream& out, uint16_t libraryVersion) : Base(out, boost::archive::no_header) {
    const uint32_t signatureLength = 22;
    save_binary(&signatureLength, 4);
    save_binary("serialization::archive", 22);
    save_binary(&libraryVersion, 2);
    const uint8_t sizes[] = {4, 4, 4, 8};  // int, long, float, double
    save_binary(sizes, sizeof(sizes));
    const int32_t one = 1;
    save_binary(&one, 4);
  }

  // The primitives that are wider on this machine.
  void save(const std::string& text) {
    // Writes a u32 length followed by the raw characters, with no terminator.
    const uint32_t length = static_cast<uint32_t>(text.size());
    save_binary(&length, 4);
    save_binary(text.data(), text.size());
  }
  // Array counts, such as the 2048 before each feature, arrive as collection_size_type and are
  // written as u32 instead of the host's size_t.
  void save(const boost::serialization::collection_size_type& count) {
    const uint32_t value = static_cast<uint32_t>(static_cast<std::size_t>(count));
    save_binary(&value, 4);
  }
  // Every other primitive goes to Base::save unchanged. The two non-template overloads above win
  // for exact matches.
  template <class T>
  void save(const T& value) {
    Base::save(value);
  }
};

using boost::serialization::object_class_info;
using boost::serialization::track_always;
using boost::serialization::track_selectively;

// A class of the old software with its version and tracking.
template <class T, unsigned Version = 0, int Tracking = track_selectively>
using Traits = boost::serialization::traits<T, object_class_info, Tracking, Version>;

// The N words are saved one at a time, not as an array, so no collection count comes before them.
template <class T, unsigned N>
struct Words : Traits<T> {
  uint32_t value[N] = {};
  template <class A>
  void serialize(A& ar, unsigned) {
    for (uint32_t& word : value) ar & word;
  }
};

struct PSMRect_0 : Words<PSMRect_0, 4> {};
struct PSMPoint_0 : Words<PSMPoint_0, 2> {};
struct _EyeSize_0 : Words<_EyeSize_0, 4> {};
struct _FaceDir_0 : Words<_FaceDir_0, 3> {};
struct _FaceAttr_0 : Words<_FaceAttr_0, 4> {};
struct _FaceBase : Words<_FaceBase, 4> {};

// Saving the C array writes a collection count (2048) and then the bytes.
template <class T>
struct Feature : Traits<T> {
  uint8_t feature[2048] = {};
  template <class A>
  void serialize(A& ar, unsigned) {
    ar & feature;
  }
};

struct _FaceFeat : Feature<_FaceFeat> {};
struct _FaceFeat_0 : Feature<_FaceFeat_0> {};

// The six words in value are written singly, while data is written as an array preceded by its
// count of 16.
struct _BiologicalData_0 : Traits<_BiologicalData_0> {
  uint32_t value[6] = {};
  uint32_t data[16] = {};
  template <class A>
  void serialize(A& ar, unsigned) {
    for (uint32_t& word : value) ar & word;
    ar & data;
  }
};

// V reaches serialize as its version argument. Only version 3 writes base, so versions 0, 2 and 4
// write feat alone.
template <unsigned V>
struct _PFID_FaceInfo : Traits<_PFID_FaceInfo<V>, V> {
  _FaceBase base;
  _FaceFeat feat;
  template <class A>
  void serialize(A& ar, unsigned version) {
    if (version == 3) ar & base;
    ar & feat;
  }
};

// Members are serialized in declaration order. list, points and the feature arrays each carry a
// collection count.
struct _PFID_FaceInfo_0 : Traits<_PFID_FaceInfo_0> {
  uint32_t head[3] = {1, 2, 3};
  PSMRect_0 rect;
  PSMPoint_0 point1;
  PSMPoint_0 point2;
  uint32_t list[8] = {};
  uint32_t word = 7;
  PSMPoint_0 points[83];
  _EyeSize_0 eyes;
  _FaceDir_0 direction;
  PSMPoint_0 point3;
  _BiologicalData_0 biological;
  _FaceFeat_0 feat;
  _FaceAttr_0 attributes;
  uint32_t last = 9;
  template <class A>
  void serialize(A& ar, unsigned) {
    for (uint32_t& w : head) ar & w;
    ar & rect & point1 & point2 & list & word & points & eyes & direction & point3 & biological & feat & attributes &
        last;
  }
};

// The class version FaceIdVersion arrives as the version argument. Version 1 or above writes info;
// version 0 writes info0. Both members exist in every instantiation, so MakeRecord can fill both.
template <unsigned FaceIdVersion, unsigned InfoVersion, int Tracking>
struct FaceID : Traits<FaceID<FaceIdVersion, InfoVersion, Tracking>, FaceIdVersion, Tracking> {
  std::string name;
  _PFID_FaceInfo<InfoVersion> info;
  _PFID_FaceInfo_0 info0;
  template <class A>
  void serialize(A& ar, unsigned version) {
    ar & name;
    if (version >= 1) {
      ar & info;
    } else {
      ar & info0;
    }
  }
};

// flags goes into base.value[3], the fourth word. The feature is copied into both info and info0,
// capped at 2048 bytes, with the rest left zero. The name is copied whole.
template <class Record>
Record MakeRecord(const ArchiveDriver& driver) {
  Record record;
  record.name = driver.name;
  record.info.base.value[3] = driver.flags;
  const size_t length = std::min<size_t>(driver.feature.size(), sizeof(record.info.feat.feature));
  std::memcpy(record.info.feat.feature, driver.feature.data(), length);
  std::memcpy(record.info0.feat.feature, driver.feature.data(), length);
  return record;
}

// The count is written with save_binary, outside serialization, so it carries no class
// information.
template <class Archive, class Record>
void Save(Archive& ar, const std::vector<ArchiveDriver>& drivers) {
  // Distinct objects (a tracked class would store a second save of one
  // address as a reference).
  std::vector<Record> records;
  for (const ArchiveDriver& driver : drivers) records.push_back(MakeRecord<Record>(driver));
  const uint32_t count = static_cast<uint32_t>(records.size());
  ar.save_binary(&count, 4);
  for (const Record& record : records) ar << record;
}

// track_always makes Boost store object ids for each FaceID, as in the tracked fixture.
template <class Archive, unsigned V, unsigned I>
void SaveTracking(Archive& ar, const std::vector<ArchiveDriver>& drivers, bool tracked) {
  if (tracked) {
    Save<Archive, FaceID<V, I, track_always>>(ar, drivers);
  } else {
    Save<Archive, FaceID<V, I, track_selectively>>(ar, drivers);
  }
}

// For FaceID version 0, faceInfoVersion is not consulted because only info0 is written. Any
// faceInfoVersion other than 0, 2, 3 or 4 (1, for example) throws invalid_argument.
template <class Archive>
void SaveForm(Archive& ar, const std::vector<ArchiveDriver>& drivers, const ArchiveForm& form) {
  if (form.faceIdVersion == 0) return SaveTracking<Archive, 0, 3>(ar, drivers, form.tracked);
  switch (form.faceInfoVersion) {
    case 0:
      return SaveTracking<Archive, 1, 0>(ar, drivers, form.tracked);
    case 2:
      return SaveTracking<Archive, 1, 2>(ar, drivers, form.tracked);
    case 3:
      return SaveTracking<Archive, 1, 3>(ar, drivers, form.tracked);
    case 4:
      return SaveTracking<Archive, 1, 4>(ar, drivers, form.tracked);
    default:
      throw std::invalid_argument("faceInfoVersion 0, 2, 3 or 4");
  }
}

}  // namespace

// The .ipp headers included above hold these templates' definitions. Instantiating them for
// TargetOArchive here gives the derived archive its implementation.
template class boost::archive::detail::archive_serializer_map<TargetOArchive>;
template class boost::archive::basic_binary_oprimitive<TargetOArchive, char, std::char_traits<char>>;
template class boost::archive::basic_binary_oarchive<TargetOArchive>;
template class boost::archive::binary_oarchive_impl<TargetOArchive, char, std::char_traits<char>>;

// With form.native, the host's binary_oarchive writes its own header and size_t counts, and
// form.libraryVersion is not used.
std::string WriteFaceIdArchive(const std::vector<ArchiveDriver>& drivers, const ArchiveForm& form) {
  std::ostringstream out;
  if (form.native) {
    boost::archive::binary_oarchive ar(out);
    SaveForm(ar, drivers, form);
  } else {
    TargetOArchive ar(out, form.libraryVersion);
    SaveForm(ar, drivers, form);
  }
  return out.str();
}

// Byte i is seed + 7i, wrapped to 8 bits; for example, seed 11 gives 11, 18, 25.
std::vector<uint8_t> ArchiveFeature(uint8_t seed, size_t length) {
  std::vector<uint8_t> feature(length);
  for (size_t i = 0; i < length; ++i) feature[i] = static_cast<uint8_t>(seed + i * 7);
  return feature;
}
