// The device manager on a laid-out board root: the simulated executor, the
// simulated GPS module and the card stand-in; the service thread's object
// takes the diagnosis bits and device events (its passes are run by hand,
// with the neighbours double recording what they reach).
#include "main/kora/device/device_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "main/kora/config/config_manager.h"
#include "main/kora/device/device_sdcard.h"
#include "main/kora/device/device_uevent.h"
#include "main/kora/neighbours.h"
#include "main/kora/service/rservice.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gps_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

class DeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
    ASSERT_TRUE(executor.Start()) << executor.Output();
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    board = SharedManager::Board();
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    conf = ConfigManager::Instance()->GetCalibConf();
    Neighbours::Bind(&neighbours);
    DeviceSdcard::ResetRepairAttempted();
  }
  void TearDown() override {
    manager.reset();
    ServiceFactory::Destroy();
    Neighbours::Bind(nullptr);
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  DeviceManager& Create(std::chrono::milliseconds watchPeriod = std::chrono::seconds(1)) {
    manager = std::make_unique<DeviceManager>(clock, watchPeriod);
    return *manager;
  }
  RService* Service() { return ServiceFactory::Instance()->GetService(); }
  bool Mounted() const { return root.ReadFile("/proc/mounts").find(root.Path("/mnt/sdcard")) != std::string::npos; }

  TestRoot root;
  ExecutorProcess executor{root};
  FakeClock clock;
  RecordingNeighbours neighbours;
  SharedData* board = nullptr;
  calib_conf* conf = nullptr;
  std::unique_ptr<DeviceManager> manager;
};

TEST_F(DeviceManagerTest, TheSelfTestPassesAndTheServiceLeavesItsDiagnosis) {
  GpsProcess gps(root);
  ASSERT_TRUE(gps.Start()) << gps.Output();
  LogCapture log;
  DeviceManager& dm = Create();
  EXPECT_EQ(board->CameraID.load(), 3);  // tp2826c
  EXPECT_TRUE(executor.WaitForLog("echo run > "));
  dm.Diagnosis_PreTest(true);
  EXPECT_EQ(Service()->GetDiagnosisFlag(), 0u);
  EXPECT_EQ(dm.GetSDStatus(), DeviceSdcard::kMounted);
  EXPECT_TRUE(Mounted());
  EXPECT_TRUE(log.WaitFor("Running ..."));  // the uevent listener runs after a passed test
  // The service leaves its diagnosis state, then takes the card's readiness.
  Service()->ServicePass();
  EXPECT_EQ(Service()->GetServiceState(), SERVICE_STATE_NORMAL);
  Service()->ServicePass();
  EXPECT_EQ(neighbours.Count("RecordManager::Send 255"), 1u);
}

TEST_F(DeviceManagerTest, AFailedSelfTestReportsItsBitsAndLeavesTheUeventListenerStopped) {
  DeviceManager& dm = Create();  // no GPS module on the port
  dm.Diagnosis_PreTest(false);
  EXPECT_EQ(Service()->GetDiagnosisFlag(), 1u | DeviceManager::kDiagRunning | DeviceManager::kDiagGps |
                                               DeviceManager::kDiagCamera);
  EXPECT_EQ(dm.GetSDStatus(), DeviceSdcard::kMounted);
  ASSERT_NE(dm.GetUevent(), nullptr);
  EXPECT_FALSE(dm.GetUevent()->IsRunning());
  Service()->ServicePass();
  EXPECT_EQ(Service()->GetServiceState(), SERVICE_STATE_DIAGNOSIS);
}

TEST_F(DeviceManagerTest, ACardErrorAddsTheSdBit) {
  GpsProcess gps(root);
  ASSERT_TRUE(gps.Start()) << gps.Output();
  root.WriteFile("/sys/block/mmcblk0/device/csd", "400e00325b590000e8a77f800a40f000\n");  // write-protected
  DeviceManager& dm = Create();
  LogCapture log;
  dm.Diagnosis_PreTest(true);
  EXPECT_EQ(dm.GetSDStatus(), DeviceSdcard::kReadOnly);
  EXPECT_EQ(Service()->GetDiagnosisFlag(), 1u | DeviceManager::kDiagRunning | DeviceManager::kDiagSdCard);
  EXPECT_TRUE(log.Contains("error: SD ERROR"));
}

TEST_F(DeviceManagerTest, ARequestedFormatFormatsAndMountsOnce) {
  conf->REQ_OPTION.r_format = true;
  DeviceManager& dm = Create();
  LogCapture log;
  EXPECT_EQ(dm.onChangeSDCard(true, DeviceString("")), 1);
  EXPECT_TRUE(log.Contains("REQ Format 0"));
  EXPECT_FALSE(conf->REQ_OPTION.r_format);
  EXPECT_EQ(dm.GetSDStatus(), DeviceSdcard::kMounted);
  EXPECT_TRUE(Mounted());
  EXPECT_TRUE(root.Exists("/mnt/sdcard/DSM/00000000_000000.dat"));
}

TEST_F(DeviceManagerTest, ARemovedCardIsUnmountedAndReported) {
  DeviceManager& dm = Create();
  dm.Diagnosis_PreTest(true);
  ASSERT_TRUE(Mounted());
  dm.onChangeSDCard(false, DeviceString(""));
  EXPECT_FALSE(Mounted());
  EXPECT_EQ(dm.GetSDStatus(), 0);  // the umount result
}

TEST_F(DeviceManagerTest, GpsFixesReachTheBoard) {
  DeviceManager& dm = Create();
  struct Case {
    uint8_t signal;
    char geotab;
    unsigned speed;
    unsigned subSpeed;
    bool position;
  };
  const Case cases[] = {{1, 0, 72, 0, true}, {0, 0, 0, 72, true}, {1, 0x10, 0, 0, true}, {1, 0x01, 72, 0, false}};
  for (const Case& c : cases) {
    board->SetSpeed(0);
    board->SetSubSpeed(0);
    board->SetLaLongitude(0, 0);
    conf->Speed.Signal = c.signal;
    board->SetUseGeotap(c.geotab);
    dm.onGpsCallback(72.9, 181.5, 37.5, 127.25, 7, true);
    EXPECT_EQ(board->GetSpeed(), c.speed);
    EXPECT_EQ(board->GetSubSpeed(), c.subSpeed);
    double latitude = 0;
    double longitude = 0;
    board->GetLaLongitude(latitude, longitude);
    EXPECT_EQ(latitude, c.position ? 37.5 : 0);
    EXPECT_TRUE(board->GpsValid.load());
    EXPECT_EQ(board->GpsAux.load(), 181.5);
    EXPECT_EQ(board->GetSatellites(), 7);
  }
  // Without a fix only the course, the satellites and the validity change.
  dm.onGpsCallback(10, 90, 1, 1, 3, false);
  EXPECT_FALSE(board->GpsValid.load());
  EXPECT_EQ(board->GetSatellites(), 3);
  // A tracker mode holds everything.
  board->SetGpsTrackerMode(true);
  dm.onGpsCallback(10, 45, 1, 1, 9, true);
  EXPECT_FALSE(board->GpsValid.load());
  EXPECT_EQ(board->GetSatellites(), 3);
}

TEST_F(DeviceManagerTest, ShocksFollowTheSensitivityAndComeAtMostEveryFiveSeconds) {
  conf->DVR.GSensorSensitivity = 3;
  DeviceManager& dm = Create();
  EXPECT_EQ(dm.GetShockThreshold(), 750);  // chip 1 on this board
  dm.onGsensorCallback(0, 0, 1000);
  clock.Advance(5s);
  dm.onGsensorCallback(0, 800, 1000);  // 800 above the last sample
  EXPECT_TRUE(board->GetGsensor());
  board->SetGsensor(false);
  clock.Advance(2s);
  dm.onGsensorCallback(0, -100, 1000);  // 900: within 5 s of the last shock
  EXPECT_FALSE(board->GetGsensor());
  int x = 0;
  int y = 0;
  int z = 0;
  board->GetGsensor(x, y, z);
  EXPECT_EQ(y, -100);
  clock.Advance(3s);
  dm.onGsensorCallback(0, 700, 1000);  // 800 again, 5 s later
  EXPECT_TRUE(board->GetGsensor());
}

TEST_F(DeviceManagerTest, AShockIsToldWithItsSampleOnTheBoard) {
  // The shock's event clip marks the driving record being collected (its
  // impact flag): the board must hold the shock's sample by then, or that
  // record tells the impact without it (a loaded board's record told the
  // impact 99 ms before the jump). The sensor's own thread reads the jump.
  conf->DVR.GSensorSensitivity = 3;
  Create();  // chip 1, at rest: 0, 0, 998 mG
  const auto sample = [&] {
    std::array<int, 3> axes{};
    board->GetGsensor(axes[0], axes[1], axes[2]);
    return axes;
  };
  ASSERT_TRUE(WaitUntil([&] { return sample()[2] == 998; }));
  clock.Advance(6s);  // past the 5 s the first sample starts
  board->SetRecord(true);
  std::atomic<int> yAtTheClip{-1};
  neighbours.OnCall("RecordManager::Send", [&] { yAtTheClip.store(sample()[1]); });
  // The sensor now reads 102 counts of 7.8 mG on y: a jump of 795 mG.
  std::string state = root.ReadFile("/dev/vexar");
  const std::string rest = "0x400C4D04 0x00000000 0x00000000 0x00000080";
  ASSERT_NE(state.find(rest), std::string::npos) << state;
  state.replace(state.find(rest), rest.size(), "0x400C4D04 0x00000000 0x00000066 0x00000080");
  root.WriteFile("/dev/vexar.new", state);
  std::filesystem::rename(root.Path("/dev/vexar.new"), root.Path("/dev/vexar"));
  ASSERT_TRUE(WaitUntil([&] { return yAtTheClip.load() != -1; }));
  EXPECT_EQ(yAtTheClip.load(), 795);
}

TEST_F(DeviceManagerTest, CameraReinitialisationsStopAfterFive) {
  root.WriteFile(DeviceManager::kCameraIdPath, "px2089k\n");
  DeviceManager& dm = Create();
  EXPECT_EQ(board->CameraID.load(), 1);
  for (int i = 0; i < 7; ++i) dm.CameraInitRetry(0);
  dm.CameraInitRetry(1);  // other reasons do nothing
  const std::string log = executor.Log();
  size_t count = 0;
  for (size_t at = log.find("2-0033/run"); at != std::string::npos; at = log.find("2-0033/run", at + 1)) ++count;
  EXPECT_EQ(count, 5u);
}

TEST_F(DeviceManagerTest, TheVidoriConfigurationWatchesTheCameraOnceASecond) {
  conf->Miscellaneous.FMSFormat = 7;
  root.WriteFile("/dev/vexar", "0x80044D08 0x01\n0x80044D09 0x5A\n0x80044D0D 0x00\n");
  DeviceManager& dm = Create();
  EXPECT_EQ(dm.GetBoardFlags(), 0x5Au);
  EXPECT_EQ(dm.TP2826GetDetFlag(), 0x01u);
  LogCapture log;
  ASSERT_EQ(dm.Start(0, 0), 0);
  ASSERT_TRUE(log.WaitFor("Camera Status is Error"));
  EXPECT_EQ(Service()->GetDiagnosisFlag() & DeviceManager::kDiagCamera, DeviceManager::kDiagCamera);
}

TEST_F(DeviceManagerTest, ShutDownWakesTheWatchLoopAtOnce) {
  // A watch period no test waits out: the stop can only end the thread in
  // time by waking its wait.
  DeviceManager& dm = Create(std::chrono::hours(1));
  ASSERT_EQ(dm.Start(0, 0), 0);
  auto stopped = std::async(std::launch::async, [&dm] {
    dm.ThreadStop();
    dm.StopUntilExit();
  });
  EXPECT_EQ(stopped.wait_for(WaitBound()), std::future_status::ready);
}

TEST(DeviceManagerEventTest, AnInsertionWhileTheCardIsKnownAsksForAReboot) {
  TestRoot root;
  ExecutorProcess executor(root);
  ASSERT_TRUE(executor.Start());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The power-off request raises SIGQUIT (reboot) in this thread.
    signal(SIGQUIT, SIG_DFL);
    FakeClock clock;
    if (!Singleton<SharedManager>::Instance()->Init() || !ConfigManager::Instance()->Init()) _exit(10);
    DeviceManager dm(clock);
    dm.Diagnosis_PreTest(true);
    if (dm.GetSDStatus() != DeviceSdcard::kMounted) _exit(11);
    dm.onChangeSDCard(true, DeviceString(""));
    _exit(12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
}

}  // namespace
