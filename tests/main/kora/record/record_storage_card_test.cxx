// The recorder's start-up check of the card against the simulated board's
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// card: the executor plays mount, umount and the box's layout tool, the
// card's size is the card node's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "main/kora/config/config_manager.h"
#include "main/kora/device/device_sdcard.h"
#include "main/kora/record/record_storage.h"
#include "tests/support/executor_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"

namespace {

// The simulated 8 GB card: 15523840 sectors.
constexpr uint64_t kCardBytes = 15523840ULL * 512;

class RecordStorageCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
    ASSERT_TRUE(executor.Start()) << executor.Output();
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    DeviceSdcard::ResetRepairAttempted();
    // A formatted, mounted card as the device's self-test leaves it.
    DeviceSdcard& card = *DeviceSdcard::Instance();
    ASSERT_EQ(card.Mount(), DeviceSdcard::kNeedFormat);
    ASSERT_EQ(card.Format(false), 0);
    ASSERT_TRUE(card.MountVfat(false, nullptr));
  }
  void TearDown() override {
    for (auto& row : RecordStorage::dirs_) row.files.clear();
    RecordStorage::Destroy();
    DeviceSdcard::Destroy();
    ConfigManager::Destroy();
  }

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
  RecordStorage::SetStorageRatio();
  std::filesystem::remove_all(root.Path("/mnt/sdcard/SNP"));
  root.WriteFile("/mnt/sdcard/vehicleprofile.dat", "profile");
  LogCapture log;
  ASSERT_EQ(RecordStorage::Instance()->CreateFileList(), 1) << executor.Log();
  EXPECT_TRUE(log.Contains("Create Dir"));
  EXPECT_TRUE(log.Contains("make dir /kora7/bin/riduze -m /dev/mmcblk0p1 KORA22 41943040"));
  EXPECT_TRUE(log.Contains("Format End Sync Wait!!"));
  EXPECT_TRUE(executor.Log().find("riduze") != std::string::npos);
  EXPECT_EQ(root.ReadFile("/mnt/sdcard/vehicleprofile.dat"), "profile");

  const char* const labels[] = {"NOR", "EVT", "DSM", "SNP", "FTP", "DRV"};
  for (int dir = RECORD_TYPE_NOR; dir < RECORD_TYPE_COUNT; ++dir) {
    const auto type = static_cast<__record_type>(dir);
    const size_t slots = static_cast<size_t>(RecordStorage::GetMaxFileCount(kCardBytes, type));
    ASSERT_TRUE(root.Exists(std::string("/mnt/sdcard/") + labels[dir])) << executor.Log();
    EXPECT_EQ(Count(labels[dir]), slots) << labels[dir];
    EXPECT_EQ(RecordStorage::Instance()->FileList(type).size(), slots) << labels[dir];
  }
  EXPECT_TRUE(root.Exists("/mnt/sdcard/FTP/FTP_Storage_new.dat"));
  EXPECT_TRUE(root.Exists("/mnt/sdcard/FTP/FTP_Storage_re.dat"));
  EXPECT_TRUE(root.Exists("/mnt/sdcard/DRV/data_00000.drv"));

  // Laid out: the next check only scans.
  LogCapture again;
  EXPECT_EQ(RecordStorage::Instance()->CreateFileList(), 0);
  EXPECT_FALSE(again.Contains("Create Dir"));
  EXPECT_EQ(RecordStorage::Instance()->FileList(RECORD_TYPE_NOR).size(), Count("NOR"));
}

TEST_F(RecordStorageCardTest, MissingSlotsAreMadeSparseWithAZeroBlock) {
  std::filesystem::remove(root.Path("/mnt/sdcard/EVT/00000000_000001.dat"));
  RecordStorage::Instance()->GenDummyFile(RECORD_TYPE_EVT);
  const std::string made = root.Path("/mnt/sdcard/EVT/00000000_000001.dat");
  ASSERT_TRUE(std::filesystem::exists(made));
  EXPECT_EQ(std::filesystem::file_size(made), RecordStorage::kSlotFileSize);
  struct stat info;
  ASSERT_EQ(stat(made.c_str(), &info), 0);
  EXPECT_LE(info.st_blocks * 512, 1024 * 1024) << "not sparse";
  _file_repair_info block;
  EXPECT_EQ(RecordStorage::Instance()->GetFileRepairInfo("/mnt/sdcard/EVT/00000000_000001.dat", &block), 0);
  const int fd = open(made.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RecordStorage::isHideFile(fd), 1);
  close(fd);
}

}  // namespace
