// The face-ID store over a board root: list positions and names, dumps byte
// for byte against the byte-level writer (tests/support/face_id_bytes.h),
// the two NAND copies and the fall-back to the older archive store, files
// and the fleet link's data. Data from outside that is refused leaves the
// list, NAND and the older store as they were.
#include "main/kora/faceid/faceid_manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <thread>

#include "main/kora/base/byte_codec.h"
#include "main/kora/faceid/face_id_dump.h"
#include "main/kora/shutdown.h"
#include "tests/main/kora/faceid/face_id_archive_writer.h"
#include "tests/support/child_process.h"
#include "tests/support/face_id_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Partition paths as the store sees them; the test root maps them onto host files.
const std::string kPartition1 = "/dev/nandg1";
const std::string kPartition2 = "/dev/nandg2";
// 4 << 20 is 4194304 bytes per partition image.
constexpr size_t kPartitionSize = 4 << 20;
// 0x70000 is the size of the older store's device image.
constexpr size_t kMtd2Size = 0x70000;

// Erased flash reads as 0xFF bytes.
std::string Erased(size_t size) { return std::string(size, '\xff'); }

// The names of the list, oldest first.
std::vector<std::string> Names(FaceIDManager& store) {
  // Positions are 1-based. The walk stops at the first position GetFaceID refuses, so it yields
  // exactly the list's contents.
  std::vector<std::string> names;
  _DataFaceID face;
  for (int position = 1; store.GetFaceID(position, face); ++position) names.emplace_back(face.name);
  return names;
}

// Inclusive range, matching the "driver i" names that FaceIdBytes::Drivers gives the tests'
// drivers.
std::vector<std::string> DriverNames(int first, int last) {
  std::vector<std::string> names;
  for (int i = first; i <= last; ++i) names.push_back("driver " + std::to_string(i));
  return names;
}

// One TestRoot serves the whole suite. It is created in SetUpTestSuite and deleted in
// TearDownTestSuite, and every device path is resolved through it.
class FaceIdStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sRoot = new TestRoot(); }
  static void TearDownTestSuite() {
    delete sRoot;
    sRoot = nullptr;
  }

  // Every test starts on erased NAND and an erased older store.
  void SetUp() override {
    // Removing first undoes a partition that a test replaced with a folder. Then both partitions
    // and /dev/mtd2 get full-size erased images, the file locations are cleared, and an empty
    // export folder is made. StartUpReadsTheFirstValidCopy calls this again for each case.
    std::error_code ignored;
    for (const std::string& path : {kPartition1, kPartition2}) fs::remove_all(Host(path), ignored);
    WriteDevice(kPartition1, Erased(kPartitionSize));
    WriteDevice(kPartition2, Erased(kPartitionSize));
    WriteDevice("/dev/mtd2", Erased(kMtd2Size));
    fs::remove_all(Host("/mnt/sdcard/FACEID"), ignored);
    fs::remove_all(Host("/tmp/res/web/faceid.bin"), ignored);
    fs::remove_all(Host("/tmp/export"), ignored);
    fs::create_directories(Host("/tmp/export"));
  }

  static std::string Host(const std::string& devicePath) { return sRoot->Path(devicePath); }
  static void WriteDevice(const std::string& devicePath, const std::string& bytes) {
    sRoot->WriteFile(devicePath, bytes);
  }
  static std::string ReadDevice(const std::string& devicePath) { return sRoot->ReadFile(devicePath); }
  // A partition's bytes from its start.
  static std::string Head(const std::string& devicePath, size_t length) {
    // If the device is shorter than length, substr returns only what exists.
    return ReadDevice(devicePath).substr(0, length);
  }

  // Puts a NAND copy at the start of a partition (the rest stays erased).
  static void PutCopy(const std::string& partition, const std::string& copy) {
    // Builds a full erased image with the copy at offset 0, so everything past the copy reads as
    // 0xFF.
    std::string image = Erased(kPartitionSize);
    image.replace(0, copy.size(), copy);
    WriteDevice(partition, image);
  }

  // The older store on /dev/mtd2 holding `archive` in both slots.
  static void PutArchive(std::string archive) {
    // Takes the archive by value so it can pass a writable pointer. An empty archive would have no
    // &archive[0] to pass.
    MTDCtrl mtd;
    ASSERT_TRUE(mtd.MTDWriteFaceID(reinterpret_cast<unsigned char*>(&archive[0]), static_cast<int>(archive.size())));
  }
  // Compares the whole device, so any byte written to the older store makes this false.
  static bool OlderStoreErased() { return ReadDevice("/dev/mtd2") == Erased(kMtd2Size); }

  static void Fill(FaceIDManager& store, const std::vector<DriverBytes>& drivers) {
    // Each add is asserted, so a refused add fails the test at once.
    for (const DriverBytes& driver : drivers) ASSERT_TRUE(store.AddFaceID(FaceIdBytes::MakeDriver(driver)));
  }

  static TestRoot* sRoot;
};

TestRoot* FaceIdStoreTest::sRoot = nullptr;

// --- Positions and names ---------------------------------------------------------

TEST_F(FaceIdStoreTest, PositionsOfEveryOperation) {
  // With three drivers, positions 0, -1 and 4 are refused. Each refusal prints one line, and the
  // search below resumes at at+1 so every occurrence counts once, giving 3.
  FaceIDManager store;
  Fill(store, FaceIdBytes::Drivers(3));
  _DataFaceID face;
  {
    StdoutCapture out;
    for (int position : {0, -1, 4}) EXPECT_FALSE(store.GetFaceID(position, face)) << position;
    const std::string text = out.Text();
    size_t lines = 0;
    for (size_t at = text.find("wrong face id position"); at != std::string::npos;
         at = text.find("wrong face id position", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 3u);
  }
  ASSERT_TRUE(store.GetFaceID(1, face));
  EXPECT_STREQ(face.name, "driver 0");

  // Rename and single-driver export: 0-based.
  EXPECT_FALSE(store.RenameFaceID(-1, "x"));
  EXPECT_FALSE(store.RenameFaceID(3, "x"));
  // Rename and export take 0-based indexes, so 3 is past the end of a three-driver list. A refused
  // export leaves name empty.
  EXPECT_TRUE(store.RenameFaceID(0, "oldest"));
  std::string name;
  EXPECT_FALSE(store.WriteFaceID2File("/tmp/export", -1, name));
  EXPECT_FALSE(store.WriteFaceID2File("/tmp/export", 3, name));
  EXPECT_TRUE(name.empty());

  // Delete: 1-based, 0 all.
  EXPECT_FALSE(store.DeleteFaceID(4));
  EXPECT_FALSE(store.DeleteFaceID(-1));
  EXPECT_EQ(Names(store), (std::vector<std::string>{"oldest", "driver 1", "driver 2"}));
  EXPECT_TRUE(store.DeleteFaceID(3));
  EXPECT_EQ(Names(store), (std::vector<std::string>{"oldest", "driver 1"}));
  // Delete is 1-based: 4 is past the end, 3 removes the last driver, and 0 removes everything.
  EXPECT_TRUE(store.DeleteFaceID(0));
  EXPECT_EQ(store.GetFaceIDSize(), 0);
}

TEST_F(FaceIdStoreTest, EmptyNamesBecomeTheFirstFreeDriverNumber) {
  FaceIDManager store;
  _DataFaceID unnamed;
  std::memset(&unnamed, 0, sizeof(unnamed));
  // Each unnamed add takes the smallest unused number, giving "1 driver" through "4 driver".
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.AddFaceID(unnamed));
  EXPECT_EQ(Names(store), (std::vector<std::string>{"1 driver", "2 driver", "3 driver", "4 driver"}));
  ASSERT_TRUE(store.DeleteFaceID(2));
  // After "2 driver" is deleted, the next unnamed add reuses 2 but is appended at the end of the
  // list.
  ASSERT_TRUE(store.AddFaceID(unnamed));
  EXPECT_EQ(Names(store), (std::vector<std::string>{"1 driver", "3 driver", "4 driver", "2 driver"}));
  _DataFaceID face;
  ASSERT_TRUE(store.GetFaceID(4, face));
  EXPECT_EQ(face.index, 3);  // the count when it was added
  // The match must be exact: the prefix "2 drive" is not found.
  EXPECT_TRUE(store.FindFaceIDName("2 driver"));
  EXPECT_FALSE(store.FindFaceIDName("2 drive"));
}

TEST_F(FaceIdStoreTest, NamesStayTerminatedInTheirField) {
  FaceIDManager store;
  // A 128-byte name from outside without a terminator.
  _DataFaceID record = FaceIdBytes::MakeDriver(FaceIdBytes::Drivers(1)[0]);
  // The name field is filled with 'N' and has no terminator. The stored copy keeps sizeof(name) -
  // 1 characters and one zero byte.
  std::memset(record.name, 'N', sizeof(record.name));
  ASSERT_TRUE(store.AddFaceID(record));
  _DataFaceID face;
  ASSERT_TRUE(store.GetFaceID(1, face));
  EXPECT_EQ(strnlen(face.name, sizeof(face.name)), sizeof(face.name) - 1);

  // Renaming keeps no tail of the longer old name; 20 characters become 16.
  ASSERT_TRUE(store.RenameFaceID(0, "twenty characters ok"));
  ASSERT_TRUE(store.GetFaceID(1, face));
  EXPECT_STREQ(face.name, "twenty character");
  for (size_t i = 16; i < sizeof(face.name); ++i) ASSERT_EQ(face.name[i], 0) << i;
  ASSERT_TRUE(store.RenameFaceID(0, "sixteen chars ok"));
  ASSERT_TRUE(store.GetFaceID(1, face));
  EXPECT_STREQ(face.name, "sixteen chars ok");

  // A 16-byte name is stored without terminator and read back whole.
  ASSERT_TRUE(store.WriteNewFaceID2Flash());
  // A fresh store reading NAND must return the full 16-character name.
  FaceIDManager restarted;
  ASSERT_TRUE(restarted.ReadNewFaceIDFromFlash());
  ASSERT_TRUE(restarted.GetFaceID(1, face));
  EXPECT_STREQ(face.name, "sixteen chars ok");
}

TEST_F(FaceIdStoreTest, AFullStoreRefusesAdding) {
  FaceIDManager store;
  // 200 is the limit: the 201st add is refused and the size stays 200. DeleteFirstAddedFaceID
  // frees one slot for the next add.
  Fill(store, FaceIdBytes::Drivers(200));
  EXPECT_FALSE(store.AddFaceID(FaceIdBytes::MakeDriver(FaceIdBytes::Drivers(1)[0])));
  EXPECT_EQ(store.GetFaceIDSize(), 200);
  store.DeleteFirstAddedFaceID();
  EXPECT_TRUE(store.AddFaceID(FaceIdBytes::MakeDriver(FaceIdBytes::Drivers(1)[0])));
}

// --- Dumps -----------------------------------------------------------------------

TEST_F(FaceIdStoreTest, DumpsMatchTheByteLevelLayout) {
  FaceIDManager store;
  std::vector<uint8_t> buffer(FaceIDManager::kDumpBufferSize);
  // An empty store dumps 0 bytes.
  EXPECT_EQ(store.FaceID2Dump(buffer.data(), buffer.size(), false), 0);

  std::vector<DriverBytes> drivers = FaceIdBytes::Drivers(3);
  drivers[1].name = "sixteen chars ok";  // fills the persisted bytes
  Fill(store, drivers);
  const std::string narrow = FaceIdBytes::Dump(drivers);
  // The narrow and wide dumps must each equal FaceIdBytes' layout byte for byte, and the returned
  // length must equal its size.
  ASSERT_EQ(store.FaceID2Dump(buffer.data(), buffer.size(), false), static_cast<int>(narrow.size()));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + narrow.size()), narrow);
  const std::string wide = FaceIdBytes::WideDump(drivers);
  ASSERT_EQ(store.FaceID2Dump(buffer.data(), buffer.size(), true), static_cast<int>(wide.size()));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + wide.size()), wide);
  // A buffer one byte short gets nothing.
  std::vector<uint8_t> small(wide.size() - 1, 0xAB);
  EXPECT_EQ(store.FaceID2Dump(small.data(), small.size(), true), 0);
  EXPECT_EQ(small[0], 0xAB);
}

// --- NAND and the older store ------------------------------------------------------

TEST_F(FaceIdStoreTest, SavesBothNandCopiesByteForByte) {
  FaceIDManager store;
  // nandPresent holds because SetUp wrote both partitions.
  ASSERT_TRUE(store.nandPresent());
  const std::vector<DriverBytes> drivers = FaceIdBytes::Drivers(3);
  Fill(store, drivers);
  ASSERT_TRUE(store.WriteNewFaceID2Flash());
  // Both partitions must carry the same copy.
  const std::string copy = FaceIdBytes::NandCopy(drivers);
  EXPECT_TRUE(FaceIdBytes::SameBytes(Head(kPartition1, copy.size()), copy));
  EXPECT_TRUE(FaceIdBytes::SameBytes(Head(kPartition2, copy.size()), copy));
  // Beyond the copy the partition is as it was.
  EXPECT_TRUE(FaceIdBytes::SameBytes(ReadDevice(kPartition1).substr(copy.size(), 16), Erased(16)));
}

TEST_F(FaceIdStoreTest, StartUpReadsTheFirstValidCopy) {
  const std::vector<DriverBytes> one = FaceIdBytes::Drivers(2);
  std::vector<DriverBytes> two = FaceIdBytes::Drivers(3);
  std::string badChecksum = FaceIdBytes::NandCopy(one);
  // A copy's last byte is its checksum (4 + count × 4116 bytes followed by one Sum8 byte). Adding
  // 1 makes it mismatch.
  badChecksum.back() = static_cast<char>(badChecksum.back() + 1);
  const std::string archive = WriteFaceIdArchive({{"archived", 0, ArchiveFeature(5)}});
  struct Case {
    const char* what;
    std::string partition1;
    std::string partition2;
    bool archive;
    bool result;
    std::vector<std::string> names;
  } cases[] = {
      {"valid, valid", FaceIdBytes::NandCopy(one), FaceIdBytes::NandCopy(two), true, true, DriverNames(0, 1)},
      {"bad checksum, valid", badChecksum, FaceIdBytes::NandCopy(two), true, true, DriverNames(0, 2)},
      {"header 201, valid", FaceIdBytes::NandCopy(one, 201), FaceIdBytes::NandCopy(two), true, true,
       DriverNames(0, 2)},
      {"entries cut by the end", FaceIdBytes::Dump(one).substr(0, 5000), FaceIdBytes::NandCopy(two), false, true,
       DriverNames(0, 2)},
      {"both bad: the older store", badChecksum, Erased(8), true, true, {"archived"}},
      {"all bad", badChecksum, Erased(8), false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the devices between cases, since all the cases share one test.
    SetUp();
    PutCopy(kPartition1, c.partition1);
    PutCopy(kPartition2, c.partition2);
    if (c.archive) PutArchive(archive);
    FaceIDManager store;
    EXPECT_EQ(store.ReadNewFaceIDFromFlash(), c.result);
    EXPECT_EQ(Names(store), c.names);
  }
}

TEST_F(FaceIdStoreTest, AnEmptyStoreSavedStaysEmptyAfterARestart) {
  // Stale drivers on NAND and an archive in the older store.
  PutCopy(kPartition1, FaceIdBytes::NandCopy(FaceIdBytes::Drivers(3)));
  PutCopy(kPartition2, FaceIdBytes::NandCopy(FaceIdBytes::Drivers(3)));
  PutArchive(WriteFaceIdArchive({{"archived", 0, ArchiveFeature(5)}}));
  {
    FaceIDManager store;
    ASSERT_TRUE(store.ReadNewFaceIDFromFlash());
    ASSERT_TRUE(store.DeleteFaceID(0));
    ASSERT_TRUE(store.WriteNewFaceID2Flash());
  }
  // A count of 0 with four zero header bytes sums to a zero checksum, so a copy of an empty store
  // is 5 zero bytes.
  const std::string header(5, '\0');  // count 0, 0 and its checksum
  EXPECT_TRUE(FaceIdBytes::SameBytes(Head(kPartition1, 5), header));
  EXPECT_TRUE(FaceIdBytes::SameBytes(Head(kPartition2, 5), header));
  FaceIDManager restarted;
  // The valid empty copy is taken as the store, so the older store is never consulted and its
  // archive remains.
  EXPECT_TRUE(restarted.ReadNewFaceIDFromFlash());
  EXPECT_EQ(restarted.GetFaceIDSize(), 0);
  EXPECT_FALSE(OlderStoreErased());  // not read, not converted
}

TEST_F(FaceIdStoreTest, ConvertsTheOlderStoreOnceAndSafely) {
  PutArchive(WriteFaceIdArchive({{"Kim Minsu", 2, ArchiveFeature(1)},
                                 {"A twenty char name!!", 0, ArchiveFeature(2)},
                                 {"Lee", 6, ArchiveFeature(3)}}));
  {
    // Loading from the older store cuts names to 15 characters.
    FaceIDManager store;
    ASSERT_TRUE(store.ReadNewFaceIDFromFlash());
    EXPECT_EQ(Names(store), (std::vector<std::string>{"Kim Minsu", "A twenty char n", "Lee"}));
  }
  // After conversion, the older store is erased and both NAND copies hold the converted list.
  EXPECT_TRUE(OlderStoreErased());
  // Types from the flags, indexes 0..2, names of at most 15 characters,
  // feature 1 from the archive, feature 2 zero.
  const std::string copy = FaceIdBytes::NandCopy({{2, 0, "Kim Minsu", 0, ArchiveFeature(1)},
                                                  {1, 1, "A twenty char n", 0, ArchiveFeature(2)},
                                                  {2, 2, "Lee", 0, ArchiveFeature(3)}});
  EXPECT_TRUE(FaceIdBytes::SameBytes(Head(kPartition1, copy.size()), copy));
  EXPECT_TRUE(FaceIdBytes::SameBytes(Head(kPartition2, copy.size()), copy));
}

TEST_F(FaceIdStoreTest, KeepsTheOlderStoreWhenNandCannotBeWritten) {
  const std::string archive = WriteFaceIdArchive({{"Kim", 2, ArchiveFeature(1)}});
  PutArchive(archive);
  // Partition 2 cannot be opened for writing (even by root): a folder.
  fs::remove(Host(kPartition2));
  fs::create_directory(Host(kPartition2));
  FaceIDManager store;
  ASSERT_TRUE(store.nandPresent());
  EXPECT_FALSE(store.ReadNewFaceIDFromFlash());
  EXPECT_EQ(Names(store), (std::vector<std::string>{"Kim"}));
  EXPECT_FALSE(OlderStoreErased());
  EXPECT_FALSE(store.WriteNewFaceID2Flash());
  EXPECT_FALSE(store.Erase());
}

TEST_F(FaceIdStoreTest, ADamagedOlderStoreLoadsWhatWasReadAndStays) {
  std::vector<ArchiveDriver> drivers;
  for (int i = 0; i < 3; ++i) drivers.push_back({"d" + std::to_string(i), 0, ArchiveFeature(1)});
  const std::string archive = WriteFaceIdArchive(drivers);
  // Cutting the last 100 bytes lands inside the third record's 2048-byte feature.
  PutArchive(archive.substr(0, archive.size() - 100));  // the third record is cut
  FaceIDManager store;
  // The load reports false but keeps the two complete records. It leaves both the older store and
  // partition 1 untouched.
  EXPECT_FALSE(store.ReadNewFaceIDFromFlash());
  EXPECT_EQ(Names(store), (std::vector<std::string>{"d0", "d1"}));
  EXPECT_FALSE(OlderStoreErased());
  EXPECT_TRUE(FaceIdBytes::SameBytes(Head(kPartition1, 8), Erased(8)));
}

TEST_F(FaceIdStoreTest, WithoutNandNothingIsReportedWritten) {
  // Without partition 2, nandPresent is false and no write is reported done.
  fs::remove(Host(kPartition2));
  FaceIDManager store;
  EXPECT_FALSE(store.nandPresent());
  Fill(store, FaceIdBytes::Drivers(1));
  EXPECT_FALSE(store.WriteNewFaceID2Flash());
  EXPECT_FALSE(store.Erase());
  // ResetFaceID reports false here, yet the list is empty afterwards.
  EXPECT_FALSE(store.ResetFaceID());
  EXPECT_EQ(store.GetFaceIDSize(), 0);
  EXPECT_TRUE(FaceIdBytes::SameBytes(Head(kPartition1, 8), Erased(8)));
}

TEST_F(FaceIdStoreTest, ResetErasesBothPartitions) {
  FaceIDManager store;
  Fill(store, FaceIdBytes::Drivers(2));
  ASSERT_TRUE(store.WriteNewFaceID2Flash());
  {
    StdoutCapture out;
    // Reset logs an error-level line tagged with faceid_manager.cxx.
    EXPECT_TRUE(store.ResetFaceID());
    EXPECT_NE(out.Text().find("[ERR][faceid_manager.cxx:"), std::string::npos);
    EXPECT_NE(out.Text().find("] Erase FaceID\n"), std::string::npos);
  }
  EXPECT_EQ(store.GetFaceIDSize(), 0);
  // Reset fills both partitions with zero bytes, not 0xFF.
  EXPECT_TRUE(ReadDevice(kPartition1) == std::string(kPartitionSize, '\0'));
  EXPECT_TRUE(ReadDevice(kPartition2) == std::string(kPartitionSize, '\0'));
  // Erased NAND reads as an empty store.
  FaceIDManager restarted;
  // All-zero NAND parses as count 0 with a zero checksum, so the restart reports success with no
  // drivers.
  EXPECT_TRUE(restarted.ReadNewFaceIDFromFlash());
  EXPECT_EQ(restarted.GetFaceIDSize(), 0);
}

// --- Files -----------------------------------------------------------------------

TEST_F(FaceIdStoreTest, DumpFilesRoundTripThroughTheWebFolder) {
  FaceIDManager store;
  const std::vector<DriverBytes> drivers = FaceIdBytes::Drivers(3);
  Fill(store, drivers);
  WriteDevice("/tmp/res/web/faceid.bin", "old");
  std::string path;
  // With false, WriteFaceID2File sets path to the web folder's faceid.bin and replaces the "old"
  // content with the dump.
  ASSERT_TRUE(store.WriteFaceID2File(path, false));
  EXPECT_EQ(path, "/tmp/res/web/faceid.bin");
  EXPECT_TRUE(FaceIdBytes::SameBytes(ReadDevice(path), FaceIdBytes::Dump(drivers)));

  FaceIDManager other;
  ASSERT_TRUE(other.ReadFaceIDFromFile(path));
  EXPECT_EQ(Names(other), DriverNames(0, 2));
  std::string missing = "/tmp/none.bin";
  // A file that does not exist is refused.
  EXPECT_FALSE(other.ReadFaceIDFromFile(missing));
}

TEST_F(FaceIdStoreTest, RefusedFilesLeaveTheStoreUnchanged) {
  const std::vector<DriverBytes> three = FaceIdBytes::Drivers(3);
  const std::string dump = FaceIdBytes::Dump(three);
  const std::string archive = WriteFaceIdArchive({{"a", 0, ArchiveFeature(1)}, {"b", 0, ArchiveFeature(2)}});
  // The refusals are: 1.5 entries (4 + 4116 + 2058 bytes), a dump padded to 5 MiB, and a header
  // count of 250 with only two entries present.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"1.5 of 3 entries", dump.substr(0, 4 + 4116 + 2058)},
      {"5 MiB", dump + std::string((5 << 20) - dump.size(), '\0')},
      {"count 250, two entries", FaceIdBytes::Dump({three[0], three[1]}, 250)},
  };
  // Archive cuts every 7 bytes, each of which must be refused.
  for (size_t length = 0; length < archive.size(); length += 7) {
    cases.push_back({"archive cut at " + std::to_string(length), archive.substr(0, length)});
  }
  FaceIDManager store;
  Fill(store, FaceIdBytes::Drivers(2));
  // The two drivers already in the store must survive every refused file.
  for (const auto& c : cases) {
    WriteDevice("/tmp/in.bin", c.second);
    std::string path = "/tmp/in.bin";
    // Cuts below 4 bytes read as count 0 (nothing to take, nothing changed).
    if (c.second.size() >= 4) {
      EXPECT_FALSE(store.ReadFaceIDFromFile(path)) << c.first;
    }
    ASSERT_EQ(Names(store), DriverNames(0, 1)) << c.first;
  }
}

TEST_F(FaceIdStoreTest, ALargeCountLoadsTheFirst200) {
  LogCapture log;
  std::vector<DriverBytes> drivers = FaceIdBytes::Drivers(250);
  WriteDevice("/tmp/in.bin", FaceIdBytes::Dump(drivers));
  FaceIDManager store;
  std::string path = "/tmp/in.bin";
  // 250 entries with count 250 load the first 200 and log the overflow.
  ASSERT_TRUE(store.ReadFaceIDFromFile(path));
  EXPECT_EQ(Names(store), DriverNames(0, 199));
  EXPECT_NE(log.Text().find("load Face ID Cnt 250 over MAX 200"), std::string::npos);
  EXPECT_NE(log.Text().find("Only Save to Max"), std::string::npos);
  // 200 entries present suffice for a count of 250.
  drivers.resize(200);
  WriteDevice("/tmp/in.bin", FaceIdBytes::Dump(drivers, 250));
  FaceIDManager other;
  EXPECT_TRUE(other.ReadFaceIDFromFile(path));
  EXPECT_EQ(other.GetFaceIDSize(), 200);
}

TEST_F(FaceIdStoreTest, ArchiveFilesReplaceTheList) {
  FaceIDManager store;
  Fill(store, FaceIdBytes::Drivers(2));
  // An archive file replaces the whole list, and file loading cuts its names to 10 characters.
  WriteDevice("/tmp/in.bin", WriteFaceIdArchive({{"A twenty char name!!", 2, ArchiveFeature(1)}}));
  std::string path = "/tmp/in.bin";
  ASSERT_TRUE(store.ReadFaceIDFromFile(path));
  EXPECT_EQ(Names(store), (std::vector<std::string>{"A twenty c"}));
}

TEST_F(FaceIdStoreTest, SingleDriverFilesRoundTripAndStayInTheirFolder) {
  FaceIDManager store;
  const std::vector<DriverBytes> drivers = FaceIdBytes::Drivers(2);
  Fill(store, drivers);
  std::string name;
  // Index 1 is 0-based, so "driver 1" is exported as driver1.bin.
  ASSERT_TRUE(store.WriteFaceID2File("/tmp/export", 1, name));
  EXPECT_EQ(name, "driver1.bin");
  EXPECT_TRUE(FaceIdBytes::SameBytes(ReadDevice("/tmp/export/driver1.bin"), FaceIdBytes::SingleDriver(drivers[1])));

  // Names from outside become file names inside the folder.
  const struct {
    const char* driver;
    const char* file;
  } names[] = {{"../../x", ".._.._x.bin"}, {"/etc/passwd", "_etc_passwd.bin"}, {"a\tb\x01" "c", "ab_c.bin"},
               {"..", "...bin"}};
  // Each rename exports index 0 again. The resulting file name must stay inside /tmp/export, and
  // the checks below make sure nothing landed at /x.bin or /tmp/x.bin.
  for (const auto& c : names) {
    ASSERT_TRUE(store.RenameFaceID(0, c.driver));
    ASSERT_TRUE(store.WriteFaceID2File("/tmp/export", 0, name));
    EXPECT_EQ(name, c.file);
    EXPECT_TRUE(fs::is_regular_file(Host("/tmp/export/" + name))) << c.driver;
  }
  EXPECT_FALSE(fs::exists(Host("/x.bin")));
  EXPECT_FALSE(fs::exists(Host("/tmp/x.bin")));
  // Each exported single-driver file is 4120 bytes.
  for (const auto& entry : fs::directory_iterator(Host("/tmp/export"))) {
    EXPECT_EQ(fs::file_size(entry.path()), 4120u) << entry.path();
  }

  // Imported again, the file keeps its stored type and index.
  std::string path = "/tmp/export/driver1.bin";
  FaceIDManager other;
  // Index -1 keeps the file's stored type and index, so the whole struct equals MakeDriver's
  // record.
  ASSERT_TRUE(other.ReadFaceIDFromFile(path, -1));
  _DataFaceID face;
  ASSERT_TRUE(other.GetFaceID(1, face));
  const _DataFaceID expected = FaceIdBytes::MakeDriver(drivers[1]);
  EXPECT_EQ(0, std::memcmp(&face, &expected, sizeof(face)));
}

TEST_F(FaceIdStoreTest, SingleDriverUploadsReplaceOrAppend) {
  FaceIDManager store;
  Fill(store, FaceIdBytes::Drivers(200));
  DriverBytes upload{2, 77, "uploaded", 9, {}};
  WriteDevice("/tmp/one.bin", FaceIdBytes::SingleDriver(upload));
  std::string path = "/tmp/one.bin";

  // Index 5 of 200 replaces only that driver.
  ASSERT_TRUE(store.ReadFaceIDFromFile(path, 5));
  std::vector<std::string> expected = DriverNames(0, 199);
  expected[5] = "uploaded";
  EXPECT_EQ(Names(store), expected);

  // An index outside the list (also negative) appends, dropping the oldest.
  for (int index : {200, -1}) {
    ASSERT_TRUE(store.ReadFaceIDFromFile(path, index));
    expected.erase(expected.begin());
    expected.push_back("uploaded");
    EXPECT_EQ(Names(store), expected) << index;
  }

  // Refused: too short, a wrong count, an archive of two records.
  const std::string single = FaceIdBytes::SingleDriver(upload);
  // The refusals are 4119 bytes (one short of 4120), a two-entry dump, and an archive of two
  // records.
  const std::string refused[] = {
      single.substr(0, 4119),
      FaceIdBytes::Dump({upload, upload}),
      WriteFaceIdArchive({{"a", 0, ArchiveFeature(1)}, {"b", 0, ArchiveFeature(2)}}),
  };
  for (const std::string& bytes : refused) {
    WriteDevice("/tmp/one.bin", bytes);
    EXPECT_FALSE(store.ReadFaceIDFromFile(path, 3));
    EXPECT_EQ(Names(store), expected);
  }

  // An archive of one record: the name cut to 10, index the count.
  WriteDevice("/tmp/one.bin", WriteFaceIdArchive({{"A twenty char name!!", 2, ArchiveFeature(1)}}));
  // Index 0 replaces the first driver. The name is cut to 10 characters, type 2 comes from flags
  // 2, and index becomes the list count, 200.
  ASSERT_TRUE(store.ReadFaceIDFromFile(path, 0));
  _DataFaceID face;
  ASSERT_TRUE(store.GetFaceID(1, face));
  EXPECT_STREQ(face.name, "A twenty c");
  EXPECT_EQ(face.type, 2);
  EXPECT_EQ(face.index, 200);
}

// --- The fleet link --------------------------------------------------------------

TEST_F(FaceIdStoreTest, StreamedDriversAreAddedWithTheirGivenName) {
  FaceIDManager store;
  Fill(store, FaceIdBytes::Drivers(200));
  const std::string data = FaceIdBytes::SingleDriver({1, 3, "in file", 4, {}});
  // In mode 1 the stream appends to the full list and drops driver 0. The given name replaces the
  // file's "in file".
  ASSERT_TRUE(store.ReadFaceIDFromStream(reinterpret_cast<const uint8_t*>(data.data()), "a fleet given name", 4120, 1));
  std::vector<std::string> expected = DriverNames(1, 199);
  expected.push_back("a fleet giv");  // 11 bytes
  EXPECT_EQ(Names(store), expected);
}

TEST_F(FaceIdStoreTest, ArchivesIntoANearlyFullStoreDropTheOldest) {
  FaceIDManager store;
  // 198 drivers plus 5 records makes 203, so driver 0 through driver 2 are dropped. The last
  // record gets index 199.
  Fill(store, FaceIdBytes::Drivers(198));
  std::vector<ArchiveDriver> records;
  for (int i = 0; i < 5; ++i) records.push_back({"new " + std::to_string(i), 0, ArchiveFeature(1)});
  const std::string archive = WriteFaceIdArchive(records);
  ASSERT_TRUE(store.ReadFaceIDFromStream(reinterpret_cast<const uint8_t*>(archive.data()), "x",
                                         static_cast<int>(archive.size()), 1));
  std::vector<std::string> expected = DriverNames(3, 197);
  for (int i = 0; i < 5; ++i) expected.push_back("new " + std::to_string(i));
  EXPECT_EQ(Names(store), expected);
  _DataFaceID face;
  ASSERT_TRUE(store.GetFaceID(200, face));
  EXPECT_EQ(face.index, 199);
}

TEST_F(FaceIdStoreTest, BadStreamDataChangesNothing) {
  FaceIDManager store;
  Fill(store, FaceIdBytes::Drivers(2));
  ASSERT_TRUE(store.WriteNewFaceID2Flash());
  // 4 + 2 × 4116 + 1 = 8237 bytes: the saved two-driver copy with its checksum.
  const std::string saved = Head(kPartition1, 4 + 2 * 4116 + 1);
  const std::string archive = WriteFaceIdArchive({{"a", 0, ArchiveFeature(1)}});
  // The refusals are a cut single driver, a full dump, an archive one byte short and an archive
  // with no records.
  const std::string cases[] = {
      FaceIdBytes::SingleDriver({1, 0, "x", 1, {}}).substr(0, 4000),
      FaceIdBytes::Dump(FaceIdBytes::Drivers(2)),
      archive.substr(0, archive.size() - 1),
      WriteFaceIdArchive({}),
  };
  // Every mode must refuse every case. The list and both NAND copies must stay as they were.
  for (int mode : {0, 1, 2, 3}) {
    for (const std::string& data : cases) {
      // Modes 2 and 3 would reboot after a change: the process goes on.
      EXPECT_FALSE(store.ReadFaceIDFromStream(reinterpret_cast<const uint8_t*>(data.data()), "n",
                                              static_cast<int>(data.size()), mode));
      ASSERT_EQ(Names(store), DriverNames(0, 1)) << mode;
    }
  }
  EXPECT_TRUE(FaceIdBytes::SameBytes(Head(kPartition1, saved.size()), saved));
  EXPECT_TRUE(FaceIdBytes::SameBytes(Head(kPartition2, saved.size()), saved));
}

TEST_F(FaceIdStoreTest, ReplacingStreamSavesAndAsksForAReboot) {
  const std::string data = FaceIdBytes::SingleDriver({1, 3, "in file", 4, {}});
  // This runs in a child because mode 2 reboots by signal. It expects the child to die by the
  // reboot's signal, encoded as 128 plus its number.
  const std::optional<int> status = RunInChild(
      [&] {
        // The reboot's signal ends the child; no core file for it.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        FaceIDManager store;
        Fill(store, FaceIdBytes::Drivers(3));
        store.ReadFaceIDFromStream(reinterpret_cast<const uint8_t*>(data.data()), "fleet", 4120, 2);
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + PowerOffReasonSignal(DSM_REASON_POWEROFF_REBOOT));
  FaceIDManager restarted;
  ASSERT_TRUE(restarted.ReadNewFaceIDFromFlash());
  // The replacing stream leaves only "fleet" and saves it to NAND before the reboot.
  EXPECT_EQ(Names(restarted), (std::vector<std::string>{"fleet"}));
}

// --- Concurrency -------------------------------------------------------------------

TEST_F(FaceIdStoreTest, EverySavedCopyParsesWhileOthersChangeTheList) {
  FaceIDManager store;
  Fill(store, FaceIdBytes::Drivers(100));
  std::atomic<bool> stop{false};
  // Each changer adds before it deletes, and renames its own 0-based index concurrently with the
  // saves below.
  auto changer = [&](int seed) {
    const _DataFaceID record = FaceIdBytes::MakeDriver({1, 0, "changer", static_cast<uint8_t>(seed), {}});
    while (!stop) {
      store.AddFaceID(record);
      store.DeleteFirstAddedFaceID();
      store.RenameFaceID(seed, "renamed");
    }
  };
  std::thread first(changer, 1);
  std::thread second(changer, 2);
  // Each of 20 saves runs while the changers run. The bytes from Read must parse with Dump2FaceID,
  // and the test allows the count to drop to 98 from the starting 100.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(store.WriteNewFaceID2Flash());
    std::vector<uint8_t> buffer(FaceIDManager::kMaxDumpLength);
    size_t length = 0;
    FaceIDManager reader;
    EXPECT_TRUE(reader.Read(buffer.data(), buffer.size(), &length)) << i;
    EXPECT_TRUE(reader.Dump2FaceID(buffer.data(), length));
    EXPECT_GE(reader.GetFaceIDSize(), 98);
  }
  // Stops the changers before joining them, so their loops end.
  stop = true;
  first.join();
  second.join();
}

}  // namespace
