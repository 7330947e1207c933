// The SD-card snapshot store on a sparse 40 MiB storage file under a test
// root: the header checks, records read back by an independent Python
// reader, the ring's wrap to position 25, the 800-record limit, records
// that would overrun unread ones, and damaged stores.
#include "main/kora/fleet/snapshot_sd_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/unique_fd.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

namespace {

// Size of each storage file, 41943040 bytes by the header checks below.
constexpr uint64_t kCapacity = SnapshotSDManager::kFileSize;

// The bytes wrap modulo 256 and start at `seed`, so records of different seeds differ from their
// first byte.
std::vector<uint8_t> Jpeg(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Every field is fixed except `speed`, which also seeds the picture, so a record can be identified
// by its speed byte.
SNP_FILE Record(size_t jpegSize, uint8_t speed) {
  SnpBlockFields fields;
  fields.eventBit = 2;
  fields.year = 2026;
  fields.month = 12;
  fields.day = 13;
  fields.hour = 8;
  fields.minute = 30;
  fields.second = 5;
  fields.latitude = -374501;
  fields.longitude = 1270123;
  std::memcpy(fields.serial, "ABC123456789XYZ", 15);
  fields.speed = speed;
  std::memcpy(fields.driver, "KIM", 3);
  const std::vector<uint8_t> jpeg = Jpeg(jpegSize, speed);
  // With 128-byte blocks, a 300-byte picture becomes 3 blocks of 128, 128 and 44 bytes.
  return MakeSnpRecord(jpeg.data(), jpeg.size(), fields, SnapshotSDManager::kMaxBlocks);
}

class SnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The storage directory must exist before MakeFile can create the file in it.
    ASSERT_EQ(system(("mkdir -p " + root.Path("/mnt/sdcard/SNP")).c_str()), 0);
    MakeFile(0);
  }
  void TearDown() override { SnapshotSDManager::Destroy(); }

  std::string FilePath(int index) const {
    char name[64];
    std::snprintf(name, sizeof(name), "/mnt/sdcard/SNP/SNP_Storage_%06d.dat", index);
    return root.Path(name);
  }
  void MakeFile(int index) const {
    UniqueFd fd(open(FilePath(index).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    // Extends the freshly truncated file to full capacity without writing data, so every byte
    // reads as zero and the store starts blank.
    ASSERT_EQ(ftruncate(fd.get(), kCapacity), 0);
  }
  // Writes raw bytes into file 0 at `offset`, bypassing the store, to forge or damage its
  // contents.
  void Poke(uint64_t offset, const std::vector<uint8_t>& bytes) const {
    UniqueFd fd(open(FilePath(0).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  }
  // Header layout: magic "HPNS", version, format, file count, then a little-endian 32-bit size at
  // offset 7; 11 bytes in all.
  static std::vector<uint8_t> Header(uint8_t version, uint8_t format, uint8_t files, uint32_t size) {
    std::vector<uint8_t> h = {'H', 'P', 'N', 'S', version, format, files, 0, 0, 0, 0};
    bytecodec::PutLe32(h.data() + 7, size);
    return h;
  }
  // Info layout: magic "FPNS", write and read positions as little-endian 32-bit values, then the
  // record count as 16 bits; 14 bytes. It is written at offset 11, so header and info end at 25,
  // the first record position.
  static std::vector<uint8_t> Info(uint32_t write, uint32_t read, uint16_t count) {
    std::vector<uint8_t> i = {'F', 'P', 'N', 'S', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bytecodec::PutLe32(i.data() + 4, write);
    bytecodec::PutLe32(i.data() + 8, read);
    bytecodec::PutLe16(i.data() + 12, count);
    return i;
  }
  // The independent reader's view of the store.
  nlohmann::json ReadStore() const {
    // Runs the Python reader on file 0 and parses its stdout as JSON; if popen fails, the output
    // stays empty and parsing throws, failing the test.
    const std::string command = TestPaths::Source("tests/main/kora/fleet/snp_store_reader.py") + " " + FilePath(0);
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[65536];
    size_t n;
    while (pipe != nullptr && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    if (pipe != nullptr) pclose(pipe);
    return nlohmann::json::parse(out);
  }

  TestRoot root;
  SnapshotSDManager store;
};

TEST_F(SnapshotStoreTest, AFreshStoreIsClearedAndThenAccepted) {
  // A file of zeros has no valid header, so the store is not ready until cleared.
  EXPECT_FALSE(store.initSnp(0));  // a blank file
  EXPECT_FALSE(store.getSDState());
  ASSERT_TRUE(store.clearStorage(0));
  EXPECT_TRUE(store.getSDState());
  EXPECT_TRUE(store.initSnp(0));
  const nlohmann::json seen = ReadStore();
  EXPECT_EQ(seen["header"], nlohmann::json::parse(R"(["HPNS", 2, 0, 1, 41943040])"));
  // A cleared store has equal write and read positions at 25 and holds no records.
  EXPECT_EQ(seen["info"], nlohmann::json::parse(R"(["FPNS", 25, 25, 0])"));
}

TEST_F(SnapshotStoreTest, NoStorageFilesIsNotReady) {
  unlink(FilePath(0).c_str());
  LogCapture log;
  EXPECT_FALSE(store.initSnp(0));
  EXPECT_FALSE(store.clearStorage(0));
  EXPECT_FALSE(store.getSDState());
  SNP_FILE record = Record(300, 1);
  EXPECT_FALSE(store.writeSnp(&record));
  EXPECT_FALSE(store.readSnp(&record));
  EXPECT_EQ(store.getSnpTotalCount(), 0);
}

TEST_F(SnapshotStoreTest, HeaderChecks) {
  const uint32_t end = static_cast<uint32_t>(kCapacity);
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    std::vector<uint8_t> info;
    bool accepted;
  };
  // Each case forges the header and info, then checks that initSnp with format 5 accepts or
  // rejects them. The `end` cases show that a position must stay below the capacity, and the count
  // limit is 800.
  const Case cases[] = {
      {"current", Header(2, 5, 1, 41943040), Info(25, 25, 0), true},
      {"version 1, any format", Header(1, 9, 1, 41943040), Info(1000, 25, 3), true},
      {"another format", Header(2, 0, 1, 41943040), Info(25, 25, 0), false},
      {"file count", Header(2, 5, 2, 41943040), Info(25, 25, 0), false},
      {"file size", Header(2, 5, 1, 1 << 20), Info(25, 25, 0), false},
      {"version 3", Header(3, 5, 1, 41943040), Info(25, 25, 0), false},
      {"write below 25", Header(2, 5, 1, 41943040), Info(24, 25, 0), false},
      {"read below 25", Header(2, 5, 1, 41943040), Info(25, 0, 0), false},
      {"write at the end", Header(2, 5, 1, 41943040), Info(end, 25, 0), false},
      {"last position", Header(2, 5, 1, 41943040), Info(end - 1, end - 1, 0), true},
      {"800 records", Header(2, 5, 1, 41943040), Info(25, 25, 800), true},
      {"801 records", Header(2, 5, 1, 41943040), Info(25, 25, 801), false},
  };
  for (const Case& c : cases) {
    Poke(0, c.header);
    Poke(11, c.info);
    EXPECT_EQ(store.initSnp(5), c.accepted) << c.name;
    EXPECT_EQ(store.getSDState(), c.accepted) << c.name;
  }
  // A wrong magic is rejected even when every other header field matches a case that was accepted.
  std::vector<uint8_t> badMagic = Header(2, 5, 1, 41943040);
  badMagic[0] = 'X';
  Poke(0, badMagic);
  EXPECT_FALSE(store.initSnp(5));
}

TEST_F(SnapshotStoreTest, ARecordReadsBackAndByAnotherReader) {
  ASSERT_TRUE(store.clearStorage(0));
  SNP_FILE written = Record(300, 42);
  ASSERT_EQ(written.blocks.size(), 3u);
  ASSERT_TRUE(store.writeSnp(&written));
  EXPECT_EQ(store.getSnpTotalCount(), 1);
  // One record takes 10 bytes plus 187 for each block: 25 + 10 + 3 × 187 = 596.
  EXPECT_EQ(store.writePosition(), 25u + 10 + 3 * 187);

  SNP_FILE read;
  ASSERT_TRUE(store.readSnp(&read));
  EXPECT_EQ(read.blocks, written.blocks);
  EXPECT_EQ(read.sum, makeSNPCheckSum(written));
  EXPECT_EQ(store.getSnpTotalCount(), 1);  // reading keeps it

  const nlohmann::json seen = ReadStore();
  ASSERT_EQ(seen["records"].size(), 1u);
  const nlohmann::json& record = seen["records"][0];
  EXPECT_EQ(record["descriptor"], "BPNS");
  EXPECT_TRUE(record["sum_ok"].get<bool>());
  const std::vector<uint8_t> jpeg = Jpeg(300, 42);
  std::string hex;
  // The 300 picture bytes split as 128, 128 and 44; the hex of all block data, joined in order,
  // must equal the picture.
  const int lengths[] = {128, 128, 44};
  for (int i = 0; i < 3; ++i) {
    const nlohmann::json& block = record["blocks"][i];
    EXPECT_EQ(block["len"], lengths[i]);
    EXPECT_EQ(block["index"], i + 1);
    EXPECT_EQ(block["count"], 3);
    EXPECT_EQ(block["jpeg"], 300);
    EXPECT_EQ(block["counts"], nlohmann::json::parse("[65535, 65535]"));
    EXPECT_EQ(block["y4"], nlohmann::json::parse("[121, 4]"));
    EXPECT_EQ(block["lat"], -374501);
    EXPECT_EQ(block["serial"], "ABC123456789XYZ");
    EXPECT_EQ(block["driver"], "KIM");
    EXPECT_EQ(block["year"], 2026);
    hex += block["data"].get<std::string>();
  }
  char cell[3];
  std::string expected;
  for (uint8_t byte : jpeg) {
    std::snprintf(cell, sizeof(cell), "%02x", byte);
    expected += cell;
  }
  EXPECT_EQ(hex, expected);

  ASSERT_TRUE(store.delSnp());
  EXPECT_EQ(store.getSnpTotalCount(), 0);
  EXPECT_FALSE(store.readSnp(&read));
  // After the delete, the read position catches up to the write position 596 and the count drops
  // to 0.
  EXPECT_EQ(ReadStore()["info"], nlohmann::json::parse("[\"FPNS\", 596, 596, 0]"));
}

TEST_F(SnapshotStoreTest, ARecordPastTheEndContinuesAtPosition25) {
  // Only 100 bytes remain before the end of the file, fewer than the 571 bytes of one record.
  const uint32_t nearEnd = static_cast<uint32_t>(kCapacity - 100);
  Poke(0, Header(2, 0, 1, 41943040));
  Poke(11, Info(nearEnd, nearEnd, 0));
  ASSERT_TRUE(store.initSnp(0));
  SNP_FILE written = Record(300, 7);
  ASSERT_TRUE(store.writeSnp(&written));
  // 100 bytes fit before the end and the other 471 continue from 25, leaving the write position at
  // 25 + 471 = 496.
  EXPECT_EQ(store.writePosition(), 25u + (10 + 3 * 187) - 100);
  SNP_FILE read;
  ASSERT_TRUE(store.readSnp(&read));
  EXPECT_EQ(read.blocks, written.blocks);
  const nlohmann::json seen = ReadStore();
  ASSERT_EQ(seen["records"].size(), 1u);
  EXPECT_TRUE(seen["records"][0]["sum_ok"].get<bool>());
  EXPECT_EQ(seen["records"][0]["blocks"][2]["len"], 44);
}

TEST_F(SnapshotStoreTest, The801stRecordDropsTheOldest) {
  ASSERT_TRUE(store.clearStorage(0));
  // One write past the 800-record limit, so only record 0 (speed 0) is dropped.
  for (int i = 0; i < 801; ++i) {
    SNP_FILE record = Record(100, static_cast<uint8_t>(i));
    ASSERT_TRUE(store.writeSnp(&record)) << i;
  }
  EXPECT_EQ(store.getSnpTotalCount(), 800);
  SNP_FILE oldest;
  ASSERT_TRUE(store.readSnp(&oldest));
  // Byte 37 of the first block holds the speed, which equals the index of the oldest record kept.
  EXPECT_EQ(oldest.blocks[0][37], 1);  // the speed field of record 1
}

// Records of a 1 MiB picture fill the 40 MiB ring in 27: later ones delete
// the oldest rather than overwrite them.
TEST_F(SnapshotStoreTest, ARecordNeverOverwritesUnreadOnes) {
  ASSERT_TRUE(store.clearStorage(0));
  // A 1 MiB picture needs 8192 blocks, so each record takes 10 + 8192 × 187 = 1531914 bytes.
  const int total = 32;
  for (int i = 0; i < total; ++i) {
    SNP_FILE record = Record(1 << 20, static_cast<uint8_t>(i));
    ASSERT_TRUE(store.writeSnp(&record)) << i;
  }
  const int kept = store.getSnpTotalCount();
  // (41943040 − 25) / 1531914 = 27 whole records fit, so of the 32 written, records 5 to 31
  // remain.
  EXPECT_EQ(kept, static_cast<int>((kCapacity - 25) / (10 + 8192 * 187)));
  // Reads and deletes oldest first, so the speed byte must rise from `total - kept` to 31.
  for (int i = total - kept; i < total; ++i) {
    SNP_FILE read;
    ASSERT_TRUE(store.readSnp(&read)) << i;
    EXPECT_EQ(read.blocks[0][37], i) << i;
    EXPECT_EQ(read.sum, makeSNPCheckSum(read)) << i;
    ASSERT_TRUE(store.delSnp());
  }
  EXPECT_EQ(store.getSnpTotalCount(), 0);
}

TEST_F(SnapshotStoreTest, OversizedAndEmptyRecordsAreRefused) {
  ASSERT_TRUE(store.clearStorage(0));
  SNP_FILE empty;
  EXPECT_FALSE(store.writeSnp(&empty));
  SNP_FILE huge;
  huge.blocks.resize(SnapshotSDManager::kMaxBlocks + 1);
  EXPECT_FALSE(store.writeSnp(&huge));
  EXPECT_EQ(store.getSnpTotalCount(), 0);
  // With a limit of 10 blocks, an empty picture and one needing 11 blocks both give no blocks,
  // while exactly 128 bytes gives one.
  EXPECT_TRUE(MakeSnpRecord(nullptr, 0, SnpBlockFields(), 10).blocks.empty());
  const std::vector<uint8_t> jpeg(11 * 128);
  EXPECT_TRUE(MakeSnpRecord(jpeg.data(), jpeg.size(), SnpBlockFields(), 10).blocks.empty());
  EXPECT_EQ(MakeSnpRecord(jpeg.data(), 128, SnpBlockFields(), 10).blocks.size(), 1u);
}

// A damaged record at the read position: reading fails; a write that needs
// its room cannot delete it and clears the store instead.
TEST_F(SnapshotStoreTest, ADamagedOldestRecordClearsTheStoreWhenRoomIsNeeded) {
  ASSERT_TRUE(store.clearStorage(0));
  SNP_FILE record = Record(300, 1);
  ASSERT_TRUE(store.writeSnp(&record));
  // Overwrites the first descriptor byte of the record at position 25.
  Poke(25, {'X'});
  SNP_FILE read;
  LogCapture log;
  EXPECT_FALSE(store.readSnp(&read));
  EXPECT_TRUE(log.Contains("SNP FILE Descriptor Fail"));
  // A block count beyond what is stored.
  std::vector<uint8_t> head = {'B', 'P', 'N', 'S', 0, 0, 0, 0};
  // A valid descriptor, but a block count of 9000, more than the file holds, so both reading and
  // deleting the record fail.
  bytecodec::PutLe32(head.data() + 4, 9000);
  Poke(25, head);
  EXPECT_FALSE(store.readSnp(&read));
  EXPECT_FALSE(store.delSnp());

  // Fill the count to the limit so the next write must delete.
  Poke(11, Info(store.writePosition(), 25, 800));
  // Re-read so the store sees the forged count of 800, which forces the next write to delete the
  // damaged oldest record first.
  ASSERT_TRUE(store.initSnp(0));
  EXPECT_FALSE(store.writeSnp(&record));
  // The failed delete leaves the store cleared, with positions back at 25 and no records, which
  // lets the next write succeed.
  EXPECT_EQ(ReadStore()["info"], nlohmann::json::parse("[\"FPNS\", 25, 25, 0]"));
  EXPECT_TRUE(store.writeSnp(&record));
}

TEST_F(SnapshotStoreTest, PositionsMapAcrossFiles) {
  MakeFile(1);
  // With a second file present, clearStorage counts two files and writes that count into the
  // header.
  ASSERT_TRUE(store.clearStorage(0));
  using Pair = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(store.convertOffSet(0), Pair(0, 0));
  EXPECT_EQ(store.convertOffSet(25), Pair(0, 25));
  EXPECT_EQ(store.convertOffSet(kCapacity + 5), Pair(1, 5));
  EXPECT_EQ(store.convertOffSet(2 * kCapacity), Pair(0, 25));
  // Positions past both files wrap to file 0, skipping its first 25 bytes: 2 × capacity + 10 maps
  // to offset 25 + 10 = 35.
  EXPECT_EQ(store.convertOffSet(2 * kCapacity + 10), Pair(0, 35));
  EXPECT_EQ(store.calStorageCount(), 2);
  EXPECT_EQ(ReadStore()["header"][3], 2);
}

}  // namespace
