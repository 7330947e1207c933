// The seam to the neighbouring subsystems: the device's own forwarding
// reaches the neighbours' classes (or does nothing while a neighbour has no
// object), and a bound double takes every call until it is gone.
#include "main/kora/neighbours.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "main/kora/config/config_manager.h"
#include "main/kora/device/sys_update.h"
#include "main/kora/fleet/fms_manager.h"
#include "main/kora/fleet/snapshot_sd_manager.h"
#include "main/kora/fleet/zk_share_data.h"
#include "main/kora/fleet/vidori_manager.h"
#include "main/kora/fleet/zodi_manager.h"
#include "main/kora/fleet/zodi_packet_manager.h"
#include "main/kora/record/record_manager.h"
#include "main/kora/record/record_storage.h"
#include "main/kora/record/sub_buf_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"

namespace {

// The recorder is real: the seam queues its messages until the shut-down
// stops it (no camera here, so no encode stage is made).
TEST(NeighboursTest, RecorderMessagesReachTheRecorderUntilItStops) {
  Neighbours& device = Neighbours::Get();
  char code[] = "DRO";
  EXPECT_EQ(device.RecordManagerSend(RECORD_MSG_DSM_CLIP, code, nullptr, nullptr, nullptr), 1);
  device.RecordManagerStop();
  EXPECT_EQ(device.RecordManagerSend(RECORD_MSG_STOP, nullptr, nullptr, nullptr, nullptr), 0);
  RecordManager::Destroy();
}

TEST(NeighboursTest, FleetSnapshotsReachTheBackEndThatExists) {
  LogCapture log;
  Neighbours& device = Neighbours::Get();
  EXPECT_EQ(device.VidoriManagerStatusNotify(), 0);
  EXPECT_EQ(device.VidoriManagerStatusNotify(), 0);
  device.FMSManagerSnapshot(SNAPSHOT_DROWSINESS, false);
  device.FMSManagerSnapshot(SNAPSHOT_PHONE, false);
  // The VodIvo back-end runs only when "FMSFormat" 7 started it.
  EXPECT_EQ(VidoriManager::Peek(), nullptr);
  // The FMS back-end is built: without the algorithm's frame it says so.
  EXPECT_NE(FMSManager::Peek(), nullptr);
  EXPECT_EQ(log.Count("No buf Snapshot /tmp/event_image_drowsiness.jpg"), 1);
  EXPECT_EQ(log.Count("No buf Snapshot /tmp/event_image_phone.jpg"), 1);
  RecordManager::Destroy();
  VidoriManager::Destroy();
  FMSManager::Destroy();
}

// The recorder's start checks the card's snapshot store and lays it anew
// when it is not one: a blank storage file fails the check, the cleared
// store passes it and is ready for the FMS back-end's records.
TEST(NeighboursTest, TheRecordersStoreEntriesReachTheCardsSnapshotStore) {
  TestRoot root;
  const std::string storage = root.Path("/mnt/sdcard/SNP/SNP_Storage_000000.dat");
  std::filesystem::create_directories(std::filesystem::path(storage).parent_path());
  {
    std::ofstream file(storage, std::ios::binary);
  }
  std::filesystem::resize_file(storage, SnapshotSDManager::kFileSize);
  Neighbours& device = Neighbours::Get();

  EXPECT_FALSE(device.SnapshotSDManagerInitSnp());
  EXPECT_FALSE(SnapshotSDManager::Instance()->getSDState());
  device.SnapshotSDManagerClearStorage();
  EXPECT_TRUE(SnapshotSDManager::Instance()->getSDState());
  char magic[4] = {};
  std::ifstream(storage, std::ios::binary).read(magic, sizeof(magic));
  EXPECT_EQ(std::string(magic, sizeof(magic)), "HPNS");
  EXPECT_TRUE(device.SnapshotSDManagerInitSnp());
  EXPECT_EQ(SnapshotSDManager::Instance()->getSnpTotalCount(), 0);
  SnapshotSDManager::Destroy();
  ConfigManager::Destroy();
}

TEST(NeighboursTest, EncodeStageNeighboursDoNothingAndSaySoOnce) {
  LogCapture log;
  Neighbours& device = Neighbours::Get();
  uint8_t unit[4] = {};
  device.SubBufManagerInit();
  device.SubBufManagerSetOnvifStream(true);
  device.SubBufManagerSendOnvifFrame(unit, sizeof(unit), true);
  device.SubBufManagerSendOnvifaFrame(unit, sizeof(unit));
  device.SubBufManagerDelete();
  device.SubBufManagerSendOnvifFrame(unit, sizeof(unit), false);  // none left: nothing
  EXPECT_EQ(SubBufManager::Peek(), nullptr);
  // The subtitle collector is built: without a state board it has no text.
  std::string text = "stale";
  device.SubtitleCollectorBuild(text);
  EXPECT_EQ(text, "");
  device.SubBufManagerInit();
  SubBufManager::Destroy();
}

TEST(NeighboursTest, TheMediaLibraryTakesClipFramesAndRequestsWhileOpen) {
  TestRoot root;
  LogCapture log;
  Neighbours& device = Neighbours::Get();
  uint8_t unit[4] = {};
  __ZkShareData request;
  // No clip muxer yet: a request is not taken.
  EXPECT_EQ(device.TrevoCreateFile(&request), 0);
  device.TrevoOpen();
  EXPECT_TRUE(root.Exists("/tmp/vclip"));
  device.TrevoAwrite(unit, sizeof(unit), timeval{1, 2});
  EXPECT_EQ(device.TrevoCreateFile(&request), 1);
  device.TrevoClose();
  EXPECT_EQ(device.TrevoCreateFile(&request), 0);
  EXPECT_FALSE(log.Contains("media library clip muxer: not built"));
}

TEST(NeighboursTest, FormatFourStartsAndDeletesTheZodiTechBackEnd) {
  Neighbours& device = Neighbours::Get();
  // Without the back-end the recorder's calls and the link's bytes go nowhere.
  device.ZodiManagerSetDsmEvent("DRO");
  device.ZodiManagerSetVideoCompleted();
  EXPECT_EQ(device.ZodiManagerOnReadSerial("#", 1), 1);
  EXPECT_EQ(ZodiManager::Peek(), nullptr);

  device.FleetBackEndStart(4);
  ZodiManager* zodi = ZodiManager::Peek();
  ASSERT_NE(zodi, nullptr);
  EXPECT_TRUE(zodi->IsRunning());
  EXPECT_EQ(FMSManager::Peek(), nullptr);
  // The link's bytes reach it: a reply's "$" asks for the rest.
  EXPECT_EQ(device.ZodiManagerOnReadSerial("$", 1), 25);
  EXPECT_EQ(device.ZodiManagerOnReadSerial(",OK,#", 5), 1);
  EXPECT_TRUE(zodi->acknowledged());

  device.FleetBackEndDelete(4);
  EXPECT_EQ(ZodiManager::Peek(), nullptr);
  EXPECT_EQ(ZodiPacketManager::Peek(), nullptr);
  ConfigManager::Destroy();
}

// The Teltonika back-end's file jobs reach the recorder, the card's
// recordings and the installer: with nothing recorded nothing is cut, and a
// vehicle profile is found only once it lies in /tmp.
TEST(NeighboursTest, TeltonikaFileJobsReachTheRecordingsAndTheInstaller) {
  TestRoot root;
  LogCapture log;
  Neighbours& device = Neighbours::Get();
  EXPECT_FALSE(device.RecordManagerCheckRecTime(1765000000, 9));  // no recorder
  EXPECT_FALSE(device.RecordStorageGetSnapshotFile(1765000000, "/tmp/upload_image.jpg"));
  EXPECT_FALSE(device.RecordStorageGetPlayBackFile(1765000000, 1765000009, "/tmp/upload_video.mp4", 0));
  EXPECT_FALSE(device.RecordStorageGetPlayBackFile(1765000009, 1765000000, "/tmp/upload_video.mp4", 0));
  EXPECT_EQ(log.Count("period error"), 1);
  EXPECT_FALSE(root.Exists("/tmp/upload_image.jpg"));
  EXPECT_FALSE(root.Exists("/tmp/upload_video.mp4"));

  SysUpdate updater("/tmp");
  EXPECT_FALSE(device.SysUpdateTFindVehicle(updater));
  root.WriteFile("/tmp/vehicleprofile.dat", "profile");
  EXPECT_TRUE(device.SysUpdateTFindVehicle(updater));
  RecordStorage::Destroy();
}

TEST(NeighboursTest, BoundDoubleTakesTheCallsUntilItIsGone) {
  Neighbours* device = &Neighbours::Get();
  {
    RecordingNeighbours outer;
    {
      RecordingNeighbours inner;
      inner.SetStatusNotifyResults({0, 0});
      char code[] = "NF";
      Neighbours::Get().RecordManagerSend(RECORD_MSG_DSM_CLIP, code, nullptr, nullptr, nullptr);
      EXPECT_EQ(Neighbours::Get().VidoriManagerStatusNotify(), 0);
      EXPECT_EQ(Neighbours::Get().VidoriManagerStatusNotify(), 0);
      EXPECT_EQ(Neighbours::Get().VidoriManagerStatusNotify(), 1);
      EXPECT_EQ(inner.Calls(), (std::vector<std::string>{"RecordManager::Send 6 NF", "VidoriManager::statusNotify",
                                                         "VidoriManager::statusNotify",
                                                         "VidoriManager::statusNotify"}));
    }
    Neighbours::Get().TFMSFileManagerWitreEvtInfo(32, 1767225600123ULL);
    EXPECT_EQ(outer.Calls(), std::vector<std::string>{"TFMSFileManager::WitreEvtInfo 32 1767225600123"});
  }
  EXPECT_EQ(&Neighbours::Get(), device);
}

}  // namespace
