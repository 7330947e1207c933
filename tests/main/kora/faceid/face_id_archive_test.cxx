// The archive reader and the face-ID records of the older store, over
// archives from Boost's own writer in the 32-bit target's form (committed
// fixtures and archives written here), and the refusals: damaged, cut,
// oversized or foreign archives are refused, never read past their end.
#include "main/kora/faceid/face_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "main/kora/base/byte_codec.h"
#include "tests/main/kora/faceid/face_id_archive_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_host_file.h"
#include "tests/support/test_paths.h"

namespace {

// Reads a committed archive from the corpus folder under the source tree. The bytes come back as a
// std::string so tests can cut or patch them.
std::string Fixture(const std::string& name) {
  return ReadHostFile(TestPaths::Source("tests/main/kora/faceid/corpus/face_id_archive/" + name));
}

// Holds all four results of FaceIdArchive::Read together: the complete flag, the records kept, the
// archive's own record count and the error text.
struct Outcome {
  bool complete = false;
  std::deque<FaceID> records;
  uint32_t total = 0;
  std::string error;
};

// keep defaults to 200, the store's limit. The buffer size is exactly bytes.size(), so passing a
// substr hands the reader a cut archive.
Outcome ReadArchive(const std::string& bytes, size_t keep = 200) {
  Outcome outcome;
  outcome.complete = FaceIdArchive::Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), keep,
                                         &outcome.records, &outcome.total, &outcome.error);
  return outcome;
}

// The reader always reports a 2048-byte feature. The first `length` bytes must match
// ArchiveFeature(seed, length) and every later byte must be zero. For example, seed 33 with length
// 100 requires bytes 100..2047 to be 0. ASSERT inside the loop stops at the first nonzero byte and
// reports its index.
void ExpectFeature(const FaceID& record, uint8_t seed, size_t length) {
  const std::vector<uint8_t> expected = ArchiveFeature(seed, length);
  EXPECT_EQ(record.info.feat.length, 2048u);
  EXPECT_EQ(0, std::memcmp(record.info.feat.feature, expected.data(), length));
  for (size_t i = length; i < 2048; ++i) ASSERT_EQ(record.info.feat.feature[i], 0) << i;
}

TEST(FaceIdArchiveTest, ReadsTheCommittedArchivesOfEveryForm) {
  LogCapture log;
  struct Case {
    const char* file;
    uint32_t count;
    uint32_t faceIdVersion;
    uint32_t firstFlags;
  } cases[] = {
      {"three_v1.bin", 3, 1, 0x2},        // _PFID_FaceInfo version 3: with _FaceBase
      {"three_tracked.bin", 3, 1, 0x2},   // tracked FaceID: object ids
      {"two_info_v2.bin", 2, 1, 0},       // _PFID_FaceInfo version 2: no _FaceBase, no flags
      {"one_v0.bin", 1, 0, 0},            // FaceID version 0: _PFID_FaceInfo_0
      {"empty.bin", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome outcome = ReadArchive(Fixture(c.file));
    ASSERT_TRUE(outcome.complete) << outcome.error;
    ASSERT_EQ(outcome.total, c.count);
    ASSERT_EQ(outcome.records.size(), c.count);
    // An empty archive reads as complete with total 0, so there is no first record to inspect.
    if (c.count == 0) continue;
    EXPECT_EQ(outcome.records[0].version, c.faceIdVersion);
    EXPECT_EQ(outcome.records[0].name, "Kim Minsu");
    EXPECT_EQ(outcome.records[0].info.base.flags(), c.firstFlags);
    ExpectFeature(outcome.records[0], 11, 2048);
  }
  // Within the record, the 20-character name is kept whole; names are cut only when converted by
  // ToDataFaceID.
  const Outcome three = ReadArchive(Fixture("three_v1.bin"));
  EXPECT_EQ(three.records[1].name, "A twenty char name!!");
  EXPECT_EQ(three.records[2].info.base.flags(), 0x6u);
  ExpectFeature(three.records[2], 33, 100);
  // One log line per record, with its stored class version.
  EXPECT_NE(log.Text().find("face id version:1\n"), std::string::npos);
}

TEST(FaceIdArchiveTest, ConvertsRecordsByTheStoreRules) {
  const Outcome three = ReadArchive(Fixture("three_v1.bin"));
  ASSERT_TRUE(three.complete);
  struct Case {
    size_t record;
    size_t nameChars;
    uint16_t type;
    const char* name;
  } cases[] = {
      {0, 15, 2, "Kim Minsu"},        // flag bit 2 set
      {1, 15, 1, "A twenty char n"},  // start-up: 15 characters
      {1, 10, 1, "A twenty c"},       // file and fleet paths: 10
      {2, 15, 2, "Lee"},              // flags 6 include bit 2
  };
  // Each case converts with index 7 and a name limit. Type is 2 when the flags hold 0x2: flags 2
  // and 6 do, flags 0 does not and gives 1. Feature 1 is copied whole, feature 2 stays zero, and
  // the name is cut to nameChars with the rest of its field zeroed.
  for (const Case& c : cases) {
    _DataFaceID face;
    FaceIdArchive::ToDataFaceID(three.records[c.record], 7, c.nameChars, &face);
    EXPECT_EQ(face.type, c.type);
    EXPECT_EQ(face.index, 7);
    EXPECT_STREQ(face.name, c.name);
    EXPECT_EQ(0, std::memcmp(face.feature1, three.records[c.record].info.feat.feature, 2048));
    for (uint8_t byte : face.feature2) ASSERT_EQ(byte, 0);
    for (size_t i = std::strlen(face.name); i < sizeof(face.name); ++i) ASSERT_EQ(face.name[i], 0);
  }
  // A version-0 record has no flags: type 1.
  _DataFaceID face;
  FaceIdArchive::ToDataFaceID(ReadArchive(Fixture("one_v0.bin")).records[0], 0, 15, &face);
  EXPECT_EQ(face.type, 1);
}

// Five drivers are read with keep = 3. total still reports 5, while only the last three, d2 to d4,
// are kept in order.
TEST(FaceIdArchiveTest, KeepsTheLastRecordsOfALongArchive) {
  std::vector<ArchiveDriver> drivers;
  for (int i = 0; i < 5; ++i) drivers.push_back({"d" + std::to_string(i), 0, ArchiveFeature(static_cast<uint8_t>(i), 4)});
  const Outcome outcome = ReadArchive(WriteFaceIdArchive(drivers), 3);
  ASSERT_TRUE(outcome.complete);
  EXPECT_EQ(outcome.total, 5u);
  ASSERT_EQ(outcome.records.size(), 3u);
  EXPECT_EQ(outcome.records.front().name, "d2");
  EXPECT_EQ(outcome.records.back().name, "d4");
}

// Every prefix length from 0 to size-1 must be refused with non-empty error text. Each fixture is
// re-read once per length.
TEST(FaceIdArchiveTest, RefusesEveryCutOfAValidArchive) {
  for (const char* file : {"three_v1.bin", "one_v0.bin", "three_tracked.bin"}) {
    const std::string whole = Fixture(file);
    ASSERT_TRUE(ReadArchive(whole).complete);
    for (size_t length = 0; length < whole.size(); ++length) {
      const Outcome outcome = ReadArchive(whole.substr(0, length));
      ASSERT_FALSE(outcome.complete) << file << " cut at " << length;
      ASSERT_FALSE(outcome.error.empty());
    }
  }
}

// Offsets in a one-record version-1 archive: the header (36 bytes: length,
// signature, version, four sizes, byte-order word), the count, the FaceID
// preamble (tracking byte, version), the name's length.
constexpr size_t kLongSizeOffset = 29;
constexpr size_t kByteOrderOffset = 32;
constexpr size_t kCountOffset = 36;
// 36 header bytes + 4 count bytes + 5 preamble bytes (1 tracking byte and a u32 version) = 45.
constexpr size_t kNameLengthOffset = kCountOffset + 4 + 5;

TEST(FaceIdArchiveTest, RefusesForeignAndOversizedArchives) {
  const std::string valid = WriteFaceIdArchive({{"Kim", 2, ArchiveFeature(1)}});
  ASSERT_TRUE(ReadArchive(valid).complete);
  // Checks that the offset is right: the u32 at 45 must be 3, the length of "Kim".
  ASSERT_EQ(bytecodec::GetLe32(reinterpret_cast<const uint8_t*>(valid.data()) + kNameLengthOffset), 3u);

  // Copies the valid archive and overwrites `width` bytes at `offset` with `value`, little-endian
  // with the low byte first.
  auto patched = [&](size_t offset, uint32_t value, size_t width) {
    std::string bytes = valid;
    for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
  };
  // The feature's count follows the name, the FaceInfo, FaceBase (4 words)
  // and FaceFeat preambles.
  const size_t featureCount = kNameLengthOffset + 4 + 3 + 5 + 5 + 16 + 5;
  // The u32 at 83 must be the 2048-byte feature's collection count, which proves the offset before
  // it is patched to 2049.
  ASSERT_EQ(bytecodec::GetLe32(reinterpret_cast<const uint8_t*>(valid.data()) + featureCount), 2048u);
  // Three whole-archive variants: the host's own 64-bit form, _PFID_FaceInfo class version 4, and
  // header library version 7.
  ArchiveForm native;
  native.native = true;
  ArchiveForm newer;
  newer.faceInfoVersion = 4;
  ArchiveForm old;
  old.libraryVersion = 7;
  const struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"this machine's own 64-bit archive", WriteFaceIdArchive({{"Kim", 2, ArchiveFeature(1)}}, native)},
      {"string length 0xFFFFFFF0", patched(kNameLengthOffset, 0xFFFFFFF0u, 4)},
      {"feature count 2049", patched(featureCount, 2049, 4)},
      {"record count 0xFFFFFFFF", patched(kCountOffset, 0xFFFFFFFFu, 4)},
      {"FaceID class version 2", patched(kCountOffset + 4 + 1, 2, 4)},
      {"_PFID_FaceInfo version 4", WriteFaceIdArchive({{"Kim", 2, ArchiveFeature(1)}}, newer)},
      {"library version 7", WriteFaceIdArchive({{"Kim", 2, ArchiveFeature(1)}}, old)},
      {"big-endian marker", patched(kByteOrderOffset, 0x01000000u, 4)},
      {"sizeof(long) 8", patched(kLongSizeOffset, 8, 1)},
      {"no signature", patched(4, 'S', 1)},
  };
  // A refused archive must yield no records at all, not a partial list.
  for (const Case& c : cases) {
    const Outcome outcome = ReadArchive(c.bytes);
    EXPECT_FALSE(outcome.complete) << c.what;
    EXPECT_TRUE(outcome.records.empty()) << c.what;
  }
}

// IsArchive must refuse a 25-byte prefix, a first byte changed from the length 22 to 21, and a
// null pointer.
TEST(FaceIdArchiveTest, RecognisesTheSignature) {
  const std::string archive = Fixture("one_v1.bin");
  const auto* data = reinterpret_cast<const uint8_t*>(archive.data());
  EXPECT_TRUE(FaceIdArchive::IsArchive(data, archive.size()));
  EXPECT_FALSE(FaceIdArchive::IsArchive(data, 25));
  std::string other = archive;
  other[0] = 21;
  EXPECT_FALSE(FaceIdArchive::IsArchive(reinterpret_cast<const uint8_t*>(other.data()), other.size()));
  EXPECT_FALSE(FaceIdArchive::IsArchive(nullptr, 100));
}

}  // namespace
