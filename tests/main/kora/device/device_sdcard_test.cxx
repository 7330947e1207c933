// The SD card against the simulated board's card: the block-device stand-in
// under the root, the executor playing mount, umount and the box's
// formatter and checker, and libblkid reading the stand-in.
#include "main/kora/device/device_sdcard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "main/kora/config/config_manager.h"
#include "main/kora/record/record_storage.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/device/storage_layout_record.h"
#include "platform/mount_table.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"

namespace {

class DeviceSdcardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
    ASSERT_TRUE(executor.Start()) << executor.Output();
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    DeviceSdcard::ResetRepairAttempted();
  }
  void TearDown() override { ConfigManager::Destroy(); }

  bool Mounted() const { return root.ReadFile("/proc/mounts").find(root.Path("/mnt/sdcard")) != std::string::npos; }
  // Formats the blank card as the device's self-test does.
  void Prepare(DeviceSdcard& card) {
    ASSERT_EQ(card.Mount(), DeviceSdcard::kNeedFormat);
    ASSERT_EQ(card.Format(false), 0);
    DeviceSdcard::ResetRepairAttempted();
  }

  TestRoot root;
  ExecutorProcess executor{root};
  FakeClock clock;
};

TEST_F(DeviceSdcardTest, ABlankCardIsFormattedLaidOutAndMounted) {
  DeviceSdcard card(clock);
  LogCapture log;
  EXPECT_EQ(card.getType(), DeviceSdcard::kOtherFs);  // no device yet
  ASSERT_EQ(card.Mount(), DeviceSdcard::kNeedFormat);
  EXPECT_EQ(card.GetDevice(), "/dev/mmcblk0p1");
  EXPECT_EQ(card.GetSize(), 15523840ULL * 512);
  EXPECT_TRUE(card.NeedsFormat());
  EXPECT_TRUE(log.Contains("fsck res : NEED FORMAT"));
  EXPECT_TRUE(log.Contains("Sd CID Save 035344534c30384780a1b2c3d4016c01"));
  EXPECT_EQ(card.getType(), DeviceSdcard::kOtherFs);

  ASSERT_EQ(card.Format(false), 0);
  EXPECT_EQ(card.getType(), DeviceSdcard::kVfat);  // libblkid reads the formatted stand-in
  // The layout the formatter was given, from the RecordRatio preset.
  const std::string storage = root.ReadFile("/tmp/storage.data");
  StorageLayoutRecord layout;
  ASSERT_TRUE(layout.Decode(reinterpret_cast<const uint8_t*>(storage.data()), storage.size()));
  EXPECT_EQ(layout.slotSize, RecordStorage::kSlotFileSize);
  EXPECT_EQ(layout.count[0], static_cast<uint32_t>(RecordStorage::dirs_[0].share * 0.01 * card.GetSize() / layout.slotSize));
  EXPECT_TRUE(root.Exists("/mnt/sdcard/NOR/00000000_000000.dat"));
  EXPECT_FALSE(Mounted());

  ASSERT_EQ(card.Mount(), DeviceSdcard::kMounted);
  EXPECT_TRUE(Mounted());
  EXPECT_NE(root.ReadFile("/proc/mounts").find(" vfat rw,nosuid,noatime,force_fallocate 0 0"), std::string::npos);
}

TEST_F(DeviceSdcardTest, AFormattedCardPassesTheReadBackTest) {
  DeviceSdcard card(clock);
  Prepare(card);
  LogCapture log;
  ASSERT_EQ(card.Mount(), DeviceSdcard::kMounted);
  EXPECT_TRUE(log.Contains("SD Read Wrtie Test"));
  EXPECT_FALSE(root.Exists("/mnt/sdcard/test.txt"));
  EXPECT_TRUE(Mounted());
  EXPECT_EQ(card.Unmount(), 0);
  EXPECT_FALSE(Mounted());
  EXPECT_EQ(card.Unmount(), 0);  // nothing mounted: nothing done
}

TEST_F(DeviceSdcardTest, ANewCardResetsTheErrorCount) {
  calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  std::memcpy(conf->SD_INFO.sd_cid, "0353445343313647800000000000ff00", 32);
  conf->SD_INFO.sd_err = 5;
  DeviceSdcard card(clock);
  EXPECT_FALSE(card.CheckSDErr());
  EXPECT_EQ(conf->SD_INFO.sd_err, 0);
  // The settings keep the first 31 characters, terminated.
  EXPECT_EQ(std::string(conf->SD_INFO.sd_cid, 32), std::string("035344534c30384780a1b2c3d4016c0") + '\0');
  conf->SD_INFO.sd_err = 3;
  EXPECT_TRUE(card.CheckSDErr());
}

TEST_F(DeviceSdcardTest, AFaultyCardIsStillKnownAfterARestart) {
  DeviceSdcard card(clock);
  ASSERT_FALSE(card.CheckSDErr());  // a new card: remembered and saved
  auto restart = [] {
    ConfigManager::Destroy();
    ASSERT_TRUE(ConfigManager::Instance()->Init());
  };
  restart();
  {
    LogCapture log;
    EXPECT_FALSE(card.CheckSDErr());
    EXPECT_FALSE(log.Contains("Sd CID Save"));  // known: nothing reset, nothing written
  }
  // The recorder marked it faulty three times; the box restarts.
  ConfigManager::Instance()->GetCalibConf()->SD_INFO.sd_err = 3;
  ASSERT_TRUE(ConfigManager::Instance()->WriteConfiguration(false));
  restart();
  LogCapture log;
  EXPECT_TRUE(card.CheckSDErr());
  EXPECT_EQ(card.Mount(), DeviceSdcard::kCardFault);
  EXPECT_TRUE(log.Contains("Need Change SD Card"));
  EXPECT_FALSE(log.Contains("Sd CID Save"));
  EXPECT_EQ(ConfigManager::Instance()->GetCalibConf()->SD_INFO.sd_err, 3);
}

TEST_F(DeviceSdcardTest, WriteProtectionIsReadFromTheHexDigit) {
  DeviceSdcard card(clock);
  // Index 28: the digit whose two low bits are the protection bits.
  const struct {
    char digit;
    bool protectedCard;
  } cases[] = {{'0', false}, {'4', false}, {'c', false}, {'1', true}, {'2', true}, {'d', true}, {'F', true}};
  for (const auto& c : cases) {
    std::string csd = "400e00325b590000e8a77f800a400000";
    csd[28] = c.digit;
    root.WriteFile("/sys/block/mmcblk0/device/csd", csd + "\n");
    EXPECT_EQ(card.CheckReadOnly(), c.protectedCard) << c.digit;
  }
  root.WriteFile("/sys/block/mmcblk0/device/csd", "40\n");
  EXPECT_FALSE(card.CheckReadOnly());  // short: not read as protected
}

TEST_F(DeviceSdcardTest, ASmallCardGivesThePartitionErrorAndIsUnmounted) {
  // A 1 GiB card in the slot: its size, not the host disk's, is measured.
  ASSERT_EQ(truncate(root.Path("/dev/mmcblk0p1").c_str(), 1LL << 30), 0);
  root.WriteFile("/sys/block/mmcblk0/size", "2097152\n");
  DeviceSdcard card(clock);
  Prepare(card);
  LogCapture log;
  EXPECT_EQ(card.Mount(), DeviceSdcard::kPartitionError);
  EXPECT_TRUE(log.Contains("error: sdcard parterr"));
  EXPECT_FALSE(Mounted());
  // Mounted, it is the card's own size.
  ASSERT_TRUE(MountTable::Write(root.Path("/proc/mounts"),
                                {{root.Path("/dev/mmcblk0p1"), root.Path("/mnt/sdcard"), "vfat", "rw"}}));
  long long freeMib = 0;
  long long totalMib = 0;
  int blockSize = 0;
  card.Capacity(&freeMib, &totalMib, &blockSize);
  EXPECT_EQ(totalMib, 1024);
  EXPECT_EQ(blockSize, 65536);
  EXPECT_LT(freeMib, totalMib);  // the laid-out slot files take their share
}

TEST_F(DeviceSdcardTest, AnUpdatePackageMountsTheCardDespiteAFailingCheck) {
  DeviceSdcard card(clock);
  Prepare(card);
  // A card that fails the checker (its layout gone, and a file where the
  // normal-recording folder belongs, so the checker cannot lay it out again)
  // but holds an update.
  for (const char* dir : {"NOR", "EVT", "DSM"}) std::filesystem::remove_all(root.Path(std::string("/mnt/sdcard/") + dir));
  root.WriteFile("/mnt/sdcard/NOR", "not a folder");
  root.WriteFile("/mnt/sdcard/update.zip", "PK");
  EXPECT_EQ(card.Fsck(), 1);
  EXPECT_EQ(card.Mount(), DeviceSdcard::kMounted);
  EXPECT_TRUE(Mounted());
}

TEST_F(DeviceSdcardTest, ANonVfatCardIsRepairedOnceThenNeedsAFormat) {
  DeviceSdcard card(clock);
  Prepare(card);
  // The boot sector lost, the layout block kept: the information repair
  // brings the file system back.
  {
    std::FILE* device = std::fopen(root.Path("/dev/mmcblk0p1").c_str(), "r+b");
    ASSERT_NE(device, nullptr);
    const char zeros[512] = {};
    std::fwrite(zeros, 1, sizeof(zeros), device);
    std::fclose(device);
  }
  LogCapture log;
  EXPECT_EQ(card.Mount(), DeviceSdcard::kMounted);
  EXPECT_TRUE(log.Contains("unknown filesystem type: Repair fsck"));
  EXPECT_TRUE(executor.WaitForLog("tool riduze -i -d"));
  ASSERT_EQ(card.Unmount(), 0);
  // Lost again in the same process: no second repair.
  {
    std::FILE* device = std::fopen(root.Path("/dev/mmcblk0p1").c_str(), "r+b");
    const char zeros[512] = {};
    std::fwrite(zeros, 1, sizeof(zeros), device);
    std::fclose(device);
  }
  EXPECT_EQ(card.Mount(), DeviceSdcard::kNeedFormat);
}

TEST_F(DeviceSdcardTest, ReplayModeMountsReadOnly) {
  DeviceSdcard card(clock);
  Prepare(card);
  ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
  SharedManager::Board()->SetServiceOperationMode(SERVICE_STATE_REPLAY);
  EXPECT_EQ(card.Mount(), DeviceSdcard::kMounted);
  EXPECT_NE(root.ReadFile("/proc/mounts").find(" vfat ro,nosuid,noatime,force_fallocate"), std::string::npos);
  Singleton<SharedManager>::Destroy();
}

TEST_F(DeviceSdcardTest, BackupFilesLeaveTheCardAndComeBack) {
  DeviceSdcard card(clock);
  Prepare(card);
  root.WriteFile("/mnt/sdcard/vehicleprofile.dat", "profile");
  root.WriteFile("/mnt/sdcard/FACEID/face.dat", "face");
  ASSERT_EQ(card.Format(false), 0);
  // The formatter emptied the card; the files wait in /tmp.
  EXPECT_EQ(root.ReadFile("/tmp/vehicleprofile.dat"), "profile");
  EXPECT_EQ(root.ReadFile("/tmp/FACEID/face.dat"), "face");
  EXPECT_FALSE(root.Exists("/mnt/sdcard/vehicleprofile.dat"));
  card.Checkrestorefile();
  EXPECT_EQ(root.ReadFile("/mnt/sdcard/vehicleprofile.dat"), "profile");
  EXPECT_EQ(root.ReadFile("/mnt/sdcard/FACEID/face.dat"), "face");
  EXPECT_FALSE(Mounted());
}

TEST_F(DeviceSdcardTest, DevicePathsReachTheToolsAsOneWord) {
  // A node name with shell characters (as a uevent could name it) stays one
  // argument: nothing else runs.
  const std::string odd = "/dev/mmcblk0p1;touch x";
  root.WriteFile(odd, "");
  DeviceSdcard card(clock);
  card.setDevice(odd.c_str());
  EXPECT_EQ(card.Fsck(), 1);
  EXPECT_FALSE(root.Exists("/x"));
  EXPECT_TRUE(executor.WaitForLog("tool riduze -d " + root.Path(odd))) << executor.Log();
}

TEST(DeviceSdcardStatusTest, TheCardsStatusTable) {
  FakeClock clock;
  struct Case {
    const char* name;
    void (*arrange)(const TestRoot& root);
    int status;
  };
  const Case cases[] = {
      {"no card", [](const TestRoot& r) {
         unlink(r.Path("/dev/mmcblk0p1").c_str());
         r.WriteFile("/sys/devices/soc.0/1c0f000.sdmmc/sunxi_insert", "0\n");
       }, DeviceSdcard::kNoCard},
      {"detected without a node", [](const TestRoot& r) { unlink(r.Path("/dev/mmcblk0p1").c_str()); },
       DeviceSdcard::kCardFault},
      {"write-protected", [](const TestRoot& r) {
         r.WriteFile("/sys/block/mmcblk0/device/csd", "400e00325b590000e8a77f800a40d000\n");
       }, DeviceSdcard::kReadOnly},
      {"too many errors", [](const TestRoot&) {
         calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
         std::memcpy(conf->SD_INFO.sd_cid, "035344534c30384780a1b2c3d4016c01", 32);
         conf->SD_INFO.sd_err = 3;
       }, DeviceSdcard::kCardFault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRoot caseRoot;
    ExecutorProcess caseExecutor(caseRoot);
    ASSERT_TRUE(caseExecutor.Start());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    c.arrange(caseRoot);
    DeviceSdcard card(clock);
    EXPECT_EQ(card.Mount(), c.status);
    ConfigManager::Destroy();
  }
}

}  // namespace
