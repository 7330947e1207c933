// The card's recording storage: share presets, slot counts, and the take-over
// of slot files and old recordings on a card folder under a test root. The
// repair blocks written are read back by a Python reader of their own
// (struct and zlib), not by the device's decoder.
#include "main/kora/record/record_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "tests/support/media_probe.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

// Tests the recording storage logic without a device: folder shares from the calibration's
// RecordRatio, slot counts from a card size, name parsing, and the take-over of sparse slot files
// and then of old recordings in a card folder under a test root. SetUp fixes TZ to UTC and saves
// the first three static shares; TearDown restores them and empties the static lists, because
// dirs_ outlives each test. Packet times are set through RecordingNeighbours and decide each new
// recording's name and start. Repair blocks are read back as JSON through the Python helper.
constexpr time_t kNoon = 1735732800;  // 2025-01-01 12:00:00 UTC
// A 64 GB card in decimal bytes, 64e9, from which the slot counts below follow.
constexpr uint64_t kCard64G = 64ULL * 1000 * 1000 * 1000;

// Shares (NOR, EVT, DSM) of every RecordRatio preset.
struct RatioCase {
  uint8_t ratio;
  double nor, evt, dsm;
};
constexpr RatioCase kRatioCases[] = {
    {0, 73, 9, 9},   {1, 64, 18, 9},  {2, 55, 18, 18}, {3, 55, 9, 27}, {4, 46, 18, 27}, {5, 36, 18, 36},
    {6, 27, 18, 46}, {7, 18, 18, 55}, {8, 9, 9, 73},   {9, 92, 0, 0},  {10, 0, 0, 92},
};

class RecordStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recording names are formatted from packet times in local time, so UTC makes kNoon give the
    // names expected below.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    // SetStorageRatio rewrites the static NOR, EVT and DSM shares, so they are saved here and put
    // back in TearDown for the next test.
    saved_ = {RecordStorage::dirs_[0].share, RecordStorage::dirs_[1].share, RecordStorage::dirs_[2].share};
  }
  void TearDown() override {
    for (int dir = 0; dir < 3; ++dir) RecordStorage::dirs_[dir].share = saved_[dir];
    for (auto& row : RecordStorage::dirs_) row.files.clear();
    RecordStorage::Destroy();
    ConfigManager::Destroy();
  }

  // `count` sparse slot files in the card folder `dir`.
  void LaySlots(const char* dir, int count) {
    const std::string folder = root.Path(std::string("/mnt/sdcard/") + dir);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      char name[32];
      // Eight zeros, an underscore and a six-digit index, the form SlotIndexOf accepts; index 3
      // gives 00000000_000003.dat.
      snprintf(name, sizeof(name), "/00000000_%06d.dat", i);
      const int fd = open((folder + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      // ftruncate extends without writing, so each slot has full size while taking almost no
      // space.
      ASSERT_EQ(ftruncate(fd, RecordStorage::kSlotFileSize), 0);
      close(fd);
    }
  }
  std::string TakeOver(__record_type dir, const char* tag) {
    // Zero-filled so a failed take-over cannot return stale text; failure gives an empty string.
    char path[RecordStorage::kPathSize] = {};
    if (RecordStorage::Instance()->GetOverWriteFile(dir, path, tag) != 1) return "";
    return path;
  }
  nlohmann::json Block(const std::string& devicePath) {
    // The Python reader prints the block as JSON; a failed run leaves out empty and parse throws,
    // failing the test.
    std::string out;
    EXPECT_TRUE(RunTool(TestPaths::Source("tests/main/kora/record/repair_block.py") + " read " +
                            ShellQuoted(root.Path(devicePath)),
                        &out));
    return nlohmann::json::parse(out);
  }
  std::vector<std::string> Names(__record_type dir) {
    std::vector<std::string> names;
    // Names are taken from FileList's copy in list order.
    for (const auto& file : RecordStorage::Instance()->FileList(dir)) names.emplace_back(file.name);
    return names;
  }

  TestRoot root;
  RecordingNeighbours neighbours;
  std::vector<double> saved_;
};

TEST_F(RecordStorageTest, RatioPresetsGiveTheSharesAndOutOfRangeKeepsThem) {
  for (const RatioCase& c : kRatioCases) {
    // Each preset is written into the calibration config, which SetStorageRatio reads.
    ConfigManager::Instance()->GetCalibConf()->DVR.RecordRatio = c.ratio;
    RecordStorage::SetStorageRatio();
    EXPECT_EQ(RecordStorage::dirs_[RECORD_TYPE_NOR].share, c.nor) << "ratio " << int(c.ratio);
    EXPECT_EQ(RecordStorage::dirs_[RECORD_TYPE_EVT].share, c.evt) << "ratio " << int(c.ratio);
    EXPECT_EQ(RecordStorage::dirs_[RECORD_TYPE_DSM].share, c.dsm) << "ratio " << int(c.ratio);
    // SNP, FTP and DRV shares do not depend on the preset.
    EXPECT_EQ(RecordStorage::dirs_[RECORD_TYPE_SNP].share, 1);
    EXPECT_EQ(RecordStorage::dirs_[RECORD_TYPE_FTP].share, 1);
    EXPECT_EQ(RecordStorage::dirs_[RECORD_TYPE_DRV].share, 2);
  }
  // 11 is past the last preset: the shares stay those of preset 10 set just before.
  ConfigManager::Instance()->GetCalibConf()->DVR.RecordRatio = 11;
  RecordStorage::SetStorageRatio();
  EXPECT_EQ(RecordStorage::dirs_[RECORD_TYPE_NOR].share, 0);
  EXPECT_EQ(RecordStorage::dirs_[RECORD_TYPE_DSM].share, 92);
}

TEST_F(RecordStorageTest, SlotCountsOfA64GBCard) {
  ConfigManager::Instance()->GetCalibConf()->DVR.RecordRatio = 0;
  RecordStorage::SetStorageRatio();
  // Capacity is 0.73 x 64e9 = 46720000000 bytes; over 41943040-byte slots that is 1113.9, rounded
  // down to 1113.
  EXPECT_EQ(RecordStorage::GetMaxFileCount(kCard64G, RECORD_TYPE_NOR), 1113);  // 0.73 x 64e9 / 40 MiB
  EXPECT_EQ(RecordStorage::dirs_[RECORD_TYPE_NOR].capacity, 46720000000ULL);
  // 9% of 64e9 is 5760000000 bytes, 137.3 slots, rounded down.
  EXPECT_EQ(RecordStorage::GetMaxFileCount(kCard64G, RECORD_TYPE_EVT), 137);
  // SNP at 1% gives 15.3 slots and DRV at 2% gives 30.5, both rounded down.
  EXPECT_EQ(RecordStorage::GetMaxFileCount(kCard64G, RECORD_TYPE_SNP), 15);
  EXPECT_EQ(RecordStorage::GetMaxFileCount(kCard64G, RECORD_TYPE_DRV), 30);
  // FTP has two files whatever the card size, even a one-byte card.
  EXPECT_EQ(RecordStorage::GetMaxFileCount(kCard64G, RECORD_TYPE_FTP), 2);
  EXPECT_EQ(RecordStorage::GetMaxFileCount(1, RECORD_TYPE_FTP), 2);
}

TEST_F(RecordStorageTest, PatternsAndStartTimes) {
  EXPECT_EQ(RecordStorage::SlotIndexOf("00000000_000012.dat"), 12);
  // The index must be exactly six digits; the extension matches in either case.
  EXPECT_EQ(RecordStorage::SlotIndexOf("00000000_999999.DAT"), 999999);
  EXPECT_EQ(RecordStorage::SlotIndexOf("20250101_120000_NOR.mp4"), -1);
  EXPECT_EQ(RecordStorage::SlotIndexOf("00000000_12.dat"), -1);
  // StrPatternMatch returns 1 when the non-recording pattern matches a slot name and 0 for a
  // recording name.
  EXPECT_EQ(RecordStorage::StrPatternMatch(RecordStorage::kNonRecordingPattern, "00000000_000003.dat"), 1);
  EXPECT_EQ(RecordStorage::StrPatternMatch(RecordStorage::kNonRecordingPattern, "20250101_120000_NOR.mp4"), 0);
  // The start time is read from a recording name's date and time fields; any other name gives 0.
  EXPECT_EQ(RecordStorage::GetFileStartTime("20250101_120000_NOR.mp4"), kNoon);
  EXPECT_EQ(RecordStorage::GetFileStartTime("00000000_000001.dat"), 0);
  EXPECT_EQ(RecordStorage::GetFileStartTime("notes.txt"), 0);
}

TEST_F(RecordStorageTest, TakeOverUsesSlotsThenTheOldestRecording) {
  LaySlots("NOR", 3);
  LaySlots("DSM", 1);
  auto* storage = RecordStorage::Instance();
  storage->ScanDirectory(RECORD_TYPE_NOR);
  storage->ScanDirectory(RECORD_TYPE_DSM);
  // The scan counts each slot at full size in used.
  EXPECT_EQ(RecordStorage::dirs_[RECORD_TYPE_NOR].used, 3ULL * RecordStorage::kSlotFileSize);
  char cid[_file_repair_info::kCidSize];
  RecordStorage::GetStorageCID(cid);

  neighbours.SetPacketTimestamp(PacketTimestampQueue::kNor, kNoon);
  // The first take-over uses the lowest slot and is named from the NOR packet time.
  EXPECT_EQ(TakeOver(RECORD_TYPE_NOR, "NOR"), "/mnt/sdcard/NOR/20250101_120000_NOR.mp4");
  neighbours.SetPacketTimestamp(PacketTimestampQueue::kNorRear, kNoon + 60);
  // The tag NOR_CH1 reads the rear channel's time, once, so this name is one minute after the
  // first.
  EXPECT_EQ(TakeOver(RECORD_TYPE_NOR, "NOR_CH1"), "/mnt/sdcard/NOR/20250101_120100_NOR_CH1.mp4");
  EXPECT_EQ(neighbours.Count("CodecManager::GetNorRearPacketTimestamp"), 1u);
  // The current record time follows the latest NOR take-over.
  EXPECT_EQ(storage->GetCurRecordTime(), kNoon + 60);

  nlohmann::json block = Block("/mnt/sdcard/NOR/20250101_120100_NOR_CH1.mp4");
  EXPECT_TRUE(block["valid"]);
  EXPECT_EQ(block["name"], "20250101_120100_NOR_CH1.mp4");
  EXPECT_EQ(block["start"], kNoon + 60);
  EXPECT_EQ(block["size"], RecordStorage::kSlotFileSize);
  EXPECT_EQ(block["complete"], 0);
  EXPECT_EQ(block["path"], "/mnt/sdcard/NOR");
  EXPECT_EQ(block["share"], RecordStorage::dirs_[RECORD_TYPE_NOR].share);
  // The block records slot 1, the second slot taken, and this card's cid.
  EXPECT_EQ(block["slot"], 1);
  EXPECT_EQ(block["cid"], cid);

  // Closing the first channel's file marks that file, not the one listed last.
  storage->WriteFileDone(RECORD_TYPE_NOR, "/mnt/sdcard/NOR/20250101_120000_NOR.mp4");
  auto files = storage->FileList(RECORD_TYPE_NOR);
  ASSERT_EQ(files.size(), 3u);
  // The list keeps the untaken slot at index 0 and the recordings after it in take-over order, so
  // index 1 is the first channel's file.
  EXPECT_STREQ(files[1].name, "20250101_120000_NOR.mp4");
  EXPECT_EQ(files[1].complete, 1);
  EXPECT_EQ(files[2].complete, 0);

  // A driver-monitoring clip does not become "the file being recorded".
  neighbours.SetPacketTimestamp(PacketTimestampQueue::kPre, kNoon + 90);
  // DSM take-overs read the kPre queue.
  EXPECT_EQ(TakeOver(RECORD_TYPE_DSM, "DRO"), "/mnt/sdcard/DSM/20250101_120130_DRO.mp4");
  // The DSM take-over leaves the current record time at the last NOR time.
  EXPECT_EQ(storage->GetCurRecordTime(), kNoon + 60);

  neighbours.SetPacketTimestamp(PacketTimestampQueue::kNor, kNoon + 120);
  EXPECT_EQ(TakeOver(RECORD_TYPE_NOR, "NOR"), "/mnt/sdcard/NOR/20250101_120200_NOR.mp4");
  // No slot left: the oldest recording is taken over and keeps its slot number.
  neighbours.SetPacketTimestamp(PacketTimestampQueue::kNor, kNoon + 180);
  // With all three slots used, the oldest recording is removed and its slot 0 reused under the new
  // name, so used stays at three slots.
  EXPECT_EQ(TakeOver(RECORD_TYPE_NOR, "NOR"), "/mnt/sdcard/NOR/20250101_120300_NOR.mp4");
  EXPECT_FALSE(root.Exists("/mnt/sdcard/NOR/20250101_120000_NOR.mp4"));
  block = Block("/mnt/sdcard/NOR/20250101_120300_NOR.mp4");
  EXPECT_TRUE(block["valid"]);
  EXPECT_EQ(block["slot"], 0);
  EXPECT_EQ(block["start"], kNoon + 180);
  // The oldest leaves the front of the list and the new recording joins the end.
  EXPECT_EQ(Names(RECORD_TYPE_NOR), (std::vector<std::string>{"20250101_120100_NOR_CH1.mp4", "20250101_120200_NOR.mp4",
                                                               "20250101_120300_NOR.mp4"}));
  EXPECT_EQ(RecordStorage::dirs_[RECORD_TYPE_NOR].used, 3ULL * RecordStorage::kSlotFileSize);
  EXPECT_EQ(storage->GetCurRecordTime(), kNoon + 180);
}

TEST_F(RecordStorageTest, ANameTakenAlreadyMovesOnASecondAndKeepsTheOldRecording) {
  LaySlots("NOR", 3);
  auto* storage = RecordStorage::Instance();
  storage->ScanDirectory(RECORD_TYPE_NOR);
  neighbours.SetPacketTimestamp(PacketTimestampQueue::kNor, kNoon);
  ASSERT_EQ(TakeOver(RECORD_TYPE_NOR, "NOR"), "/mnt/sdcard/NOR/20250101_120000_NOR.mp4");
  // Same packet time: the name is taken, so it moves on one second.
  ASSERT_EQ(TakeOver(RECORD_TYPE_NOR, "NOR"), "/mnt/sdcard/NOR/20250101_120001_NOR.mp4");
  // The clock set back to the first recording's time.
  EXPECT_EQ(TakeOver(RECORD_TYPE_NOR, "NOR"), "/mnt/sdcard/NOR/20250101_120002_NOR.mp4");
  // The name clash overwrites neither earlier recording.
  EXPECT_TRUE(root.Exists("/mnt/sdcard/NOR/20250101_120000_NOR.mp4"));
  EXPECT_TRUE(root.Exists("/mnt/sdcard/NOR/20250101_120001_NOR.mp4"));
  // The card still takes over: the oldest recording, then the next.
  neighbours.SetPacketTimestamp(PacketTimestampQueue::kNor, kNoon + 600);
  // Ten minutes later every slot is used, so the oldest recording is taken over.
  EXPECT_EQ(TakeOver(RECORD_TYPE_NOR, "NOR"), "/mnt/sdcard/NOR/20250101_121000_NOR.mp4");
  // The second call at the same time clashes with the name just made and moves on a second.
  EXPECT_EQ(TakeOver(RECORD_TYPE_NOR, "NOR"), "/mnt/sdcard/NOR/20250101_121001_NOR.mp4");
  // Take-overs here never grow the list past its three entries.
  EXPECT_EQ(Names(RECORD_TYPE_NOR).size(), 3u);
}

TEST_F(RecordStorageTest, NothingToTakeOver) {
  std::filesystem::create_directories(root.Path("/mnt/sdcard/EVT"));
  auto* storage = RecordStorage::Instance();
  storage->ScanDirectory(RECORD_TYPE_EVT);
  // An empty folder has no slot and no recording, so the take-over fails with an empty path.
  EXPECT_EQ(TakeOver(RECORD_TYPE_EVT, "EVT"), "");
  // A listed file that vanished from the card.
  LaySlots("EVT", 1);
  storage->ScanDirectory(RECORD_TYPE_EVT);
  // The scanned entry no longer exists on the card, and the take-over fails instead of creating
  // it.
  std::filesystem::remove(root.Path("/mnt/sdcard/EVT/00000000_000000.dat"));
  EXPECT_EQ(TakeOver(RECORD_TYPE_EVT, "EVT"), "");
  // A recording without a block of ours while no slot was numbered yet:
  // taken over all the same, its block not written.
  LaySlots("EVT", 0);
  {
    // A full-size recording file with no repair block.
    const int fd = open(root.Path("/mnt/sdcard/EVT/20240101_000000_EVT.mp4").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, RecordStorage::kSlotFileSize), 0);
    close(fd);
  }
  storage->ScanDirectory(RECORD_TYPE_EVT);
  // EVT take-overs read the kPreEvt queue.
  neighbours.SetPacketTimestamp(PacketTimestampQueue::kPreEvt, kNoon);
  EXPECT_EQ(TakeOver(RECORD_TYPE_EVT, "EVT"), "/mnt/sdcard/EVT/20250101_120000_EVT.mp4");
  // The file is taken over but no block is written, so the reader reports it invalid.
  EXPECT_FALSE(Block("/mnt/sdcard/EVT/20250101_120000_EVT.mp4")["valid"]);
}

// The recorder takes files over and closes them while fleet threads copy
// the lists and walk them for extractions: every copy holds the three
// files, whole (the table is guarded; ThreadSanitizer runs this too).
TEST_F(RecordStorageTest, ListsStayWholeWhileTheRecorderTakesFilesOver) {
  LaySlots("NOR", 3);
  auto* storage = RecordStorage::Instance();
  storage->ScanDirectory(RECORD_TYPE_NOR);
  neighbours.SetPacketTimestamp(PacketTimestampQueue::kNor, kNoon);
  constexpr int kTakeOvers = 200;
  std::atomic<bool> recording{true};
  std::atomic<int> broken{0};
  std::atomic<int> looks{0};
  // Each reader copies the NOR list and checks it holds three named entries, and runs playback and
  // snapshot searches for times before any recording, which must return 0; any other result counts
  // as broken.
  const auto reader = [&] {
    char out[] = "/tmp/nothing.mp4";
    while (recording) {
      const std::vector<_file_info_type> files = storage->FileList(RECORD_TYPE_NOR);
      bool whole = files.size() == 3;
      for (const auto& file : files) whole = whole && std::strlen(file.name) > 0;
      broken += whole ? 0 : 1;
      // Spans and moments long before the recordings: walks that cut nothing.
      broken += storage->GetPlayBackFile(1, 60, out, RECORD_TYPE_NOR) != 0 ? 1 : 0;
      broken += storage->GetSnapshotFile(30, out) != 0 ? 1 : 0;
      broken += storage->GetCurRecordTime() < 0 ? 1 : 0;
      ++looks;
    }
  };
  std::thread first(reader);
  std::thread second(reader);
  // Waits for at least two looks, so the readers are running before the take-overs start.
  EXPECT_TRUE(WaitUntil([&] { return looks >= 2; }));
  int taken = 0;
  // With three slots, every take-over after the third replaces the oldest recording, so the list
  // is rewritten again and again while the readers copy it.
  for (int i = 0; i < kTakeOvers; ++i) {
    const std::string path = TakeOver(RECORD_TYPE_NOR, "NOR");
    // A failed take-over stops the loop, and the count check below then fails.
    if (path.empty()) break;
    storage->WriteFileDone(RECORD_TYPE_NOR, path.c_str());
    ++taken;
  }
  // Readers stop only after all take-overs and are joined before the checks, so broken is final.
  recording = false;
  first.join();
  second.join();
  EXPECT_EQ(taken, kTakeOvers);
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(Names(RECORD_TYPE_NOR).size(), 3u);
  // Replacing recordings keeps used at three slots.
  EXPECT_EQ(RecordStorage::dirs_[RECORD_TYPE_NOR].used, 3ULL * RecordStorage::kSlotFileSize);
}

}  // namespace
