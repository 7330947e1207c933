// The recorder's start-up check of the card and the repair at mount against
// the simulated board's card: the executor plays mount, umount and the box's
// layout tool, the card's size is the card node's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "main/kora/config/config_manager.h"
#include "main/kora/device/device_sdcard.h"
#include "main/kora/device/storage_layout_record.h"
#include "main/kora/record/record_storage.h"
#include "tests/support/executor_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_probe.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

namespace {

// The simulated 8 GB card: 15523840 sectors.
constexpr uint64_t kCardBytes = 15523840ULL * 512;

// Runs the recorder's card checks against a simulated board whose card, mount tools and layout
// tool are served by an executor process inside the test's own namespaces. SetUp brings that card
// to the state a device self-test leaves: a mount that asks for a format, the format, then a FAT
// mount. Each test then damages or reads the card under the test root and calls RecordStorage.
// RecordStorage, DeviceSdcard and ConfigManager are singletons with static state, so TearDown
// empties the static file lists and destroys all three, and the next SetUp rebuilds them. Count
// reads the card folder directly, so the card can be compared with the in-memory lists.
class RecordStorageCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The executor's mount and layout tool act on the simulated board's paths, which needs the
    // test in its own namespaces; failing here stops before anything touches the card.
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
    ASSERT_TRUE(executor.Start()) << executor.Output();
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    // Clears the repair-attempted state DeviceSdcard keeps, so each test starts with it reset.
    DeviceSdcard::ResetRepairAttempted();
    // A formatted, mounted card as the device's self-test leaves it.
    DeviceSdcard& card = *DeviceSdcard::Instance();
    // A fresh simulated card carries no file system, so the first mount must ask for a format; the
    // format must then succeed before the FAT mount.
    ASSERT_EQ(card.Mount(), DeviceSdcard::kNeedFormat);
    ASSERT_EQ(card.Format(false), 0);
    ASSERT_TRUE(card.MountVfat(false, nullptr));
  }
  void TearDown() override {
    // dirs_ is static and outlives the singleton, so its file lists are emptied before Destroy;
    // otherwise the next test would start with this test's entries listed.
    for (auto& row : RecordStorage::dirs_) row.files.clear();
    RecordStorage::Destroy();
    DeviceSdcard::Destroy();
    ConfigManager::Destroy();
  }

  // Counts only regular files directly in the card folder, not subfolders; directory_iterator
  // throws if the folder is absent, which fails the test.
  size_t Count(const char* dir) const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.Path(std::string("/mnt/sdcard/") + dir))) {
      count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
  }

  TestRoot root;
  ExecutorProcess executor{root};
};

TEST_F(RecordStorageCardTest, AMissingFolderLaysTheCardOutOnceAndKeepsTheUserFiles) {
  // Takes the folder shares from the configuration before laying out, since the slot counts are
  // computed from them.
  RecordStorage::SetStorageRatio();
  // With SNP gone the card no longer matches a laid-out card, so CreateFileList must lay it out
  // and return 1.
  std::filesystem::remove_all(root.Path("/mnt/sdcard/SNP"));
  // A file outside the six folders, which the layout must carry over unchanged.
  root.WriteFile("/mnt/sdcard/vehicleprofile.dat", "profile");
  LogCapture log;
  ASSERT_EQ(RecordStorage::Instance()->CreateFileList(), 1) << executor.Log();
  EXPECT_TRUE(log.Contains("Create Dir"));
  // The log line pins the exact command line given to the layout tool: partition, volume label and
  // size argument.
  EXPECT_TRUE(log.Contains("make dir /kora7/bin/riduze -m /dev/mmcblk0p1 KORA22 41943040"));
  EXPECT_TRUE(log.Contains("Format End Sync Wait!!"));
  // The executor's own log confirms the layout tool actually ran, not only that the recorder
  // logged it.
  EXPECT_TRUE(executor.Log().find("riduze") != std::string::npos);
  EXPECT_EQ(root.ReadFile("/mnt/sdcard/vehicleprofile.dat"), "profile");

  const char* const labels[] = {"NOR", "EVT", "DSM", "SNP", "FTP", "DRV"};
  // labels is indexed by record type, so its order must follow the enum from RECORD_TYPE_NOR up to
  // RECORD_TYPE_COUNT.
  for (int dir = RECORD_TYPE_NOR; dir < RECORD_TYPE_COUNT; ++dir) {
    const auto type = static_cast<__record_type>(dir);
    // The expected slot count per folder comes from the card node's size, 15523840 sectors of 512
    // bytes or 7948206080 bytes, through the recorder's own formula.
    const size_t slots = static_cast<size_t>(RecordStorage::GetMaxFileCount(kCardBytes, type));
    ASSERT_TRUE(root.Exists(std::string("/mnt/sdcard/") + labels[dir])) << executor.Log();
    EXPECT_EQ(Count(labels[dir]), slots) << labels[dir];
    // The in-memory list must hold one entry per slot on the card, so the scan and the layout
    // agree.
    EXPECT_EQ(RecordStorage::Instance()->FileList(type).size(), slots) << labels[dir];
  }
  EXPECT_TRUE(root.Exists("/mnt/sdcard/FTP/FTP_Storage_new.dat"));
  EXPECT_TRUE(root.Exists("/mnt/sdcard/FTP/FTP_Storage_re.dat"));
  EXPECT_TRUE(root.Exists("/mnt/sdcard/DRV/data_00000.drv"));

  // Laid out: the next check only scans.
  LogCapture again;
  // On a card already laid out the check returns 0 and only rescans; no folder is created again.
  EXPECT_EQ(RecordStorage::Instance()->CreateFileList(), 0);
  EXPECT_FALSE(again.Contains("Create Dir"));
  EXPECT_EQ(RecordStorage::Instance()->FileList(RECORD_TYPE_NOR).size(), Count("NOR"));
}

// The card as the box's formatter leaves it (the set-up's dodaruz -M): all
// six folders, NOR, EVT and DSM as the layout record counts, SNP and DRV by
// their shares of the card, FTP's two files; every slot hidden but DRV's; a
// FAT32 file system. The recorder's check then finds nothing to format.
TEST_F(RecordStorageCardTest, TheFormatterLaysOutAllSixFoldersWithHiddenSlots) {
  StorageLayoutRecord record;
  const std::string layout = root.ReadFile(DeviceSdcard::kStorageConfig);
  // The layout record the formatter wrote gives the NOR, EVT and DSM counts; a failed decode ends
  // the test, since every expectation below depends on it.
  ASSERT_TRUE(record.Decode(reinterpret_cast<const uint8_t*>(layout.data()), layout.size()));
  // Indexed by record type like labels below; FTP holds its two fixed files.
  const size_t expected[RECORD_TYPE_COUNT] = {
      record.count[RECORD_TYPE_NOR],
      record.count[RECORD_TYPE_EVT],
      record.count[RECORD_TYPE_DSM],
      static_cast<size_t>(RecordStorage::GetMaxFileCount(kCardBytes, RECORD_TYPE_SNP)),
      2,
      static_cast<size_t>(RecordStorage::GetMaxFileCount(kCardBytes, RECORD_TYPE_DRV)),
  };
  const char* const labels[] = {"NOR", "EVT", "DSM", "SNP", "FTP", "DRV"};
  for (int dir = RECORD_TYPE_NOR; dir < RECORD_TYPE_COUNT; ++dir) {
    // Every folder must hold at least one file, so an empty folder cannot pass by matching a zero
    // count.
    EXPECT_GT(expected[dir], 0u) << labels[dir];
    EXPECT_EQ(Count(labels[dir]), expected[dir]) << labels[dir];
  }
  // The hidden bit, read by Python as any tool would read the attribute.
  std::string attributes;
  // The script prints each folder in sorted order with the set of first bytes of
  // user.fat_attributes over all its files, so one differing file shows up as a second value.
  ASSERT_TRUE(RunTool("python3 -c " +
                          ShellQuoted("import os, sys\n"
                                      "for folder in sorted(os.listdir(sys.argv[1])):\n"
                                      "    names = os.listdir(os.path.join(sys.argv[1], folder))\n"
                                      "    bits = {os.getxattr(os.path.join(sys.argv[1], folder, n), 'user.fat_attributes')[0]\n"
                                      "            for n in names}\n"
                                      "    print(folder, sorted(bits))\n") +
                          " " + ShellQuoted(root.Path("/mnt/sdcard")),
                      &attributes, true))
      << attributes;
  // 2 is the FAT hidden attribute bit: each folder's files are hidden except DRV's, whose files
  // carry no attribute bits.
  EXPECT_EQ(attributes, "DRV [0]\nDSM [2]\nEVT [2]\nFTP [2]\nNOR [2]\nSNP [2]\n");
  std::string type;
  // blkid probes the partition node itself rather than the mount, so the file system type is
  // checked on the device.
  ASSERT_TRUE(RunTool("blkid -p -o value -s TYPE " + ShellQuoted(root.Path("/dev/mmcblk0p1")), &type));
  EXPECT_EQ(type, "vfat\n");

  LogCapture log;
  // On the formatter's layout the directory check finds nothing to do: it returns 0 and creates no
  // folder.
  EXPECT_EQ(RecordStorage::Instance()->CreateDirList(), 0);
  EXPECT_FALSE(log.Contains("Create Dir"));
}

TEST_F(RecordStorageCardTest, MissingSlotsAreMadeSparseWithAZeroBlock) {
  // Slot 1 of EVT is removed from a card SetUp left laid out, so GenDummyFile has exactly one gap
  // to fill.
  std::filesystem::remove(root.Path("/mnt/sdcard/EVT/00000000_000001.dat"));
  RecordStorage::Instance()->GenDummyFile(RECORD_TYPE_EVT);
  const std::string made = root.Path("/mnt/sdcard/EVT/00000000_000001.dat");
  ASSERT_TRUE(std::filesystem::exists(made));
  EXPECT_EQ(std::filesystem::file_size(made), RecordStorage::kSlotFileSize);
  struct stat info;
  ASSERT_EQ(stat(made.c_str(), &info), 0);
  // st_blocks counts 512-byte units, so at most 1 MiB allocated for a file of full slot size means
  // the file is sparse.
  EXPECT_LE(info.st_blocks * 512, 1024 * 1024) << "not sparse";
  _file_repair_info block;
  // The test expects 0 from reading the repair block of the remade slot.
  EXPECT_EQ(RecordStorage::Instance()->GetFileRepairInfo("/mnt/sdcard/EVT/00000000_000001.dat", &block), 0);
  const int fd = open(made.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // isHideFile gives 1 for a hidden file, so the remade slot is hidden like the formatter's slots.
  EXPECT_EQ(RecordStorage::isHideFile(fd), 1);
  close(fd);
}

// The repair pass over NOR after a power cut, each kind of file the card can
// hold: what stays, what gets its name back, what goes.
TEST_F(RecordStorageCardTest, RepairRestoresOurRecordingsAndRemovesTheRest) {
  // File names carry local time, so UTC pins them to the packet time set below.
  setenv("TZ", "UTC", 1);
  tzset();
  RecordStorage::SetStorageRatio();
  auto* storage = RecordStorage::Instance();
  // Its return is not checked; the layout is needed so NOR has slots to take over.
  storage->CreateFileList();  // lays the card out
  RecordingNeighbours neighbours;
  char path[RecordStorage::kPathSize];
  // Both take-overs below use this one packet time, so the second name moves on one second because
  // the first name is taken.
  neighbours.SetPacketTimestamp(PacketTimestampQueue::kNor, 1735732800);
  ASSERT_EQ(storage->GetOverWriteFile(RECORD_TYPE_NOR, path, "NOR"), 1u);  // slot 0: stays
  ASSERT_EQ(storage->GetOverWriteFile(RECORD_TYPE_NOR, path, "NOR"), 1u);  // slot 1: renamed away
  const std::string nor = "/mnt/sdcard/NOR/";
  // Renaming the second recording away leaves its repair block as the only record of its name,
  // which the repair must restore.
  std::filesystem::rename(root.Path(nor + "20250101_120001_NOR.mp4"), root.Path(nor + "lost.mp4"));
  // Slot 5 is deleted so the repair has to make it again.
  std::filesystem::remove(root.Path(nor + "00000000_000005.dat"));

  char cid[_file_repair_info::kCidSize];
  RecordStorage::GetStorageCID(cid);
  // The planted blocks copy this card's NOR path and share, so only the cid, slot or name makes
  // each differ from a genuine block.
  const double share = RecordStorage::dirs_[RECORD_TYPE_NOR].share;
  // Recordings with blocks written by an outside hand.
  const auto plant = [&](const std::string& name, const std::string& fields) {
    const std::string file = root.Path(nor + name);
    // Each plant is an empty file grown to full slot size; with no fields it gets no block at all.
    root.WriteFile(nor + name, "");
    ASSERT_EQ(truncate(file.c_str(), RecordStorage::kSlotFileSize), 0);
    if (fields.empty()) return;
    std::string out;
    // The helper script writes a repair block carrying the given JSON fields into the file.
    ASSERT_TRUE(RunTool(TestPaths::Source("tests/main/kora/record/repair_block.py") + " write " + ShellQuoted(file) +
                            " " + ShellQuoted(fields), &out));
  };
  const std::string common = std::string("\"path\": \"/mnt/sdcard/NOR\", \"share\": ") + std::to_string(share);
  // A block with another card's cid, removed under the first rule.
  plant("other_card.mp4", "{\"name\": \"other_card.mp4\", \"slot\": 7, \"cid\": \"1b534d454232514d30f1e2d3c4006a11\", " + common + "}");
  plant("no_block.mp4", "");
  // This card's cid but a slot number far beyond the folder's slot count.
  plant("far_slot.mp4", "{\"name\": \"far_slot.mp4\", \"slot\": 1000000, \"cid\": \"" + std::string(cid) + "\", " + common + "}");
  // A block whose name leaves the folder; the repair must not rename into EVT.
  plant("escape.mp4", "{\"name\": \"../EVT/x\", \"slot\": 8, \"cid\": \"" + std::string(cid) + "\", " + common + "}");
  // Files in other folders, which the repair over NOR must leave alone.
  root.WriteFile("/mnt/sdcard/SNP/notes.txt", "kept");
  root.WriteFile("/mnt/sdcard/FTP/upload.bin", "kept");
  root.WriteFile("/mnt/sdcard/DRV/extra.drv", "kept");
  // EVT's file count before the repair, so a rename into EVT would show as an extra file.
  const size_t evtFiles = Count("EVT");

  LogCapture log;
  EXPECT_EQ(storage->RepairSdcard(), 1);
  EXPECT_TRUE(log.Contains("Check Repair SD Card"));
  EXPECT_TRUE(root.Exists(nor + "20250101_120000_NOR.mp4"));
  EXPECT_TRUE(root.Exists(nor + "20250101_120001_NOR.mp4"));
  EXPECT_FALSE(root.Exists(nor + "lost.mp4"));
  EXPECT_TRUE(log.Contains("repair: /mnt/sdcard/NOR/lost.mp4 named back 20250101_120001_NOR.mp4"));
  EXPECT_TRUE(log.Contains("repair: slot /mnt/sdcard/NOR/00000000_000005.dat made again"));
  // #1 marks removal of a file whose block names another card; #2 marks the files with no block, a
  // slot out of range or a name leaving the folder.
  EXPECT_TRUE(log.Contains("#1 unlink /mnt/sdcard/NOR/other_card.mp4"));
  EXPECT_TRUE(log.Contains("#2 unlink /mnt/sdcard/NOR/no_block.mp4"));
  EXPECT_TRUE(log.Contains("#2 unlink /mnt/sdcard/NOR/far_slot.mp4"));
  EXPECT_TRUE(log.Contains("#2 unlink /mnt/sdcard/NOR/escape.mp4"));
  for (const char* gone : {"other_card.mp4", "no_block.mp4", "far_slot.mp4", "escape.mp4"}) {
    EXPECT_FALSE(root.Exists(nor + gone)) << gone;
  }
  EXPECT_FALSE(root.Exists("/mnt/sdcard/EVT/x"));
  EXPECT_EQ(Count("EVT"), evtFiles);
  EXPECT_EQ(root.ReadFile("/mnt/sdcard/SNP/notes.txt"), "kept");
  EXPECT_EQ(root.ReadFile("/mnt/sdcard/FTP/upload.bin"), "kept");
  EXPECT_EQ(root.ReadFile("/mnt/sdcard/DRV/extra.drv"), "kept");

  // The lost slot is back, sparse and hidden; the restored recording visible.
  const std::string slot = root.Path(nor + "00000000_000005.dat");
  ASSERT_TRUE(std::filesystem::exists(slot));
  EXPECT_EQ(std::filesystem::file_size(slot), RecordStorage::kSlotFileSize);
  // Opens the file to ask isHideFile: 1 means hidden, 0 visible.
  const auto hidden = [&](const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY);
    const int result = RecordStorage::isHideFile(fd);
    close(fd);
    return result;
  };
  EXPECT_EQ(hidden(slot), 1);
  EXPECT_EQ(hidden(root.Path(nor + "20250101_120001_NOR.mp4")), 0);
  const size_t slots = static_cast<size_t>(RecordStorage::GetMaxFileCount(kCardBytes, RECORD_TYPE_NOR));
  // NOR again holds exactly its slot count of files: the two recordings plus the slots, the remade
  // one included.
  EXPECT_EQ(Count("NOR"), slots);
  // The repair changes the card only; the in-memory NOR list stays empty.
  EXPECT_TRUE(storage->FileList(RECORD_TYPE_NOR).empty());
}

}  // namespace
