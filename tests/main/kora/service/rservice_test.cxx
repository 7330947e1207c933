// The service thread driven pass by pass: neighbours bound to the recording
// double, a driven clock, the board and the settings on a test root.
#include "main/kora/service/rservice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/config/mtd_ctrl.h"
#include "main/kora/warning/notify_manager.h"
#include "main/kora/warning/notify_sound_manager.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/base/singleton.h"
#include "tests/main/kora/warning/recording_outputs.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_root.h"

namespace {

using std::chrono::seconds;

// Model 33 "RU": a unit with a vehicle speed sensor. Model 37 "KR": none.
constexpr char kVssSerial[] = "21030c410752550119";
constexpr char kPlainSerial[] = "25030c41074b520119";

// A service whose sound posts (and level-button presses, as state -1) are
// recorded instead of played.
class TestService : public RService {
 public:
  TestService(const Clock& clock, NotifyManager* notify) : RService(clock, notify) {}
  ~TestService() override {
    ThreadStop();
    StopUntilExit();
  }

  void NotifySound(KORA_NOTIFY_STATE state) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mSounds.push_back(state);
  }
  void ToggleSoundLevel() override {
    std::lock_guard<std::mutex> lock(mMutex);
    mSounds.push_back(KORA_NOTIFY_STATE(-1));
  }
  std::vector<int> TakeSounds() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<int> sounds(mSounds.begin(), mSounds.end());
    mSounds.clear();
    return sounds;
  }

 private:
  std::mutex mMutex;
  std::vector<KORA_NOTIFY_STATE> mSounds;
};

std::vector<std::string> Without(std::vector<std::string> calls, const std::string& prefix) {
  std::vector<std::string> kept;
  for (auto& call : calls) {
    if (call.compare(0, prefix.size(), prefix) != 0) kept.push_back(call);
  }
  return kept;
}

class RServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No system bus here: the service's D-Bus start fails at once and it
    // runs without (never a bus of the host).
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.Path("/run/dbus/no-bus")).c_str(), 1);
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    board = Singleton<SharedManager>::Instance()->GetMemory();
    Serial(kVssSerial);
  }
  void TearDown() override {
    service.reset();
    notify.reset();
    ServiceFactory::Destroy();
    FaceIDManager::Destroy();
    Singleton<NotifySoundManager>::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
    SaveImageManager::Destroy();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void Serial(const char* serial) { ASSERT_TRUE(ConfigManager::Instance()->WriteSerial(serial)); }
  calib_conf& Conf() { return *ConfigManager::Instance()->GetCalibConf(); }

  // The warning thread gets the passes (driven, its outputs recorded).
  TestService& Service() {
    if (!notify) notify = std::make_unique<NotifyManager>(outputs, clock);
    if (!service) service = std::make_unique<TestService>(clock, notify.get());
    return *service;
  }
  // A service past its diagnosis (state 4) that has had its first look at
  // the card.
  TestService& Normal() {
    TestService& s = Service();
    s.SetDiagnosisFlag(0);
    s.ServicePass();
    EXPECT_EQ(s.GetServiceState(), SERVICE_STATE_NORMAL);
    s.ServicePass();
    neighbours.Take();
    return s;
  }
  void Passes(int count) {
    for (int i = 0; i < count; ++i) Service().ServicePass();
  }

  TestRoot root;
  FakeClock clock;
  RecordingNeighbours neighbours;
  RecordingOutputs outputs;
  SharedData* board = nullptr;
  std::unique_ptr<NotifyManager> notify;
  std::unique_ptr<TestService> service;
};

TEST(RServiceModeTest, SelectModeTable) {
  struct Case {
    uint8_t usb;
    bool client, login, complete, pending;
    DSM_OPERATION_MODE current;
    uint8_t lastUsb;
    bool once;
    DSM_OPERATION_MODE mode;
    uint8_t lastUsbAfter;
    bool onceAfter;
  };
  const auto D = DSM_OPERATION_DETECT;
  const auto C = DSM_OPERATION_CALIBRATION;
  const auto S = DSM_OPERATION_CAMERA_SETUP;
  const auto F = DSM_OPERATION_FACEID_CAPTURE;
  const Case cases[] = {
      // A capture stays, whatever else holds.
      {1, true, true, false, true, F, 1, true, F, 1, true},
      // Nothing going on: monitoring, the link forgotten.
      {0, false, false, true, false, D, 1, false, D, 0, false},
      // A client without USB link or login is no calibration client.
      {0, true, false, true, false, D, 0, false, D, 0, false},
      // An active client with login or USB link: calibration; the link value
      // counts only with both.
      {0, true, true, true, false, D, 5, false, C, 0, false},
      {2, true, false, true, false, D, 0, false, C, 0, false},
      {2, true, true, true, false, D, 0, false, C, 2, false},
      // In the set-up with the set-up already stored: calibration.
      {0, true, true, true, true, S, 0, false, C, 0, false},
      // An unfinished set-up with an active client: calibration once ...
      {0, true, true, false, true, S, 0, false, C, 0, true},
      // ... then the set-up, the flag kept while the client stays.
      {0, true, true, false, true, S, 0, true, S, 0, true},
      // A new USB link shows the calibration, the same link the set-up.
      {3, true, true, false, true, S, 0, false, C, 3, false},
      {3, true, true, false, true, S, 3, false, S, 3, false},
      {3, true, true, false, true, S, 3, true, S, 3, true},
      // A pending set-up without client: the set-up, the flag cleared.
      {0, false, false, false, true, D, 4, false, S, 0, false},
      {0, false, false, false, true, S, 0, true, S, 0, false},
      {2, false, true, false, true, D, 2, true, S, 0, false},
      // A client in another mode while a set-up is pending: calibration.
      {0, true, true, false, true, C, 0, true, C, 0, true},
  };
  for (const Case& c : cases) {
    RService::ModeLatch latch;
    latch.lastUsb = c.lastUsb;
    latch.once = c.once;
    const RService::ModeInputs in{c.usb, c.client, c.login, c.complete, c.pending, c.current};
    const std::string label = "usb " + std::to_string(c.usb) + " client " + std::to_string(c.client) + " login " +
                              std::to_string(c.login) + " complete " + std::to_string(c.complete) + " pending " +
                              std::to_string(c.pending) + " mode " + std::to_string(c.current) + " last " +
                              std::to_string(c.lastUsb) + " once " + std::to_string(c.once);
    EXPECT_EQ(RService::SelectMode(in, latch), c.mode) << label;
    EXPECT_EQ(latch.lastUsb, c.lastUsbAfter) << label;
    EXPECT_EQ(latch.once, c.onceAfter) << label;
  }
}

TEST_F(RServiceTest, FactoryHandsOutOneServiceForEveryModel) {
  RService* first = ServiceFactory::Instance()->GetService();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetClassname(), "RService");
  Serial(kPlainSerial);
  EXPECT_EQ(ServiceFactory::Instance()->GetService(), first);
}

TEST_F(RServiceTest, DiagnosisHoldsTheStateAndLatchesFailures) {
  TestService& s = Service();
  EXPECT_EQ(s.GetDiagnosisFlag(), 1u);
  s.ServicePass();
  EXPECT_EQ(s.GetServiceState(), SERVICE_STATE_DIAGNOSIS);
  EXPECT_EQ(board->GetErrorCode(), 1);
  // The first pass selects a mode and monitors.
  EXPECT_EQ(board->GetOperationMode(), DSM_OPERATION_DETECT);

  s.SetDiagnosisFlag(0);
  s.ServicePass();
  EXPECT_EQ(s.GetServiceState(), SERVICE_STATE_NORMAL);
  EXPECT_EQ(board->GetErrorCode(), 0);

  s.SetDiagnosisFlag(8);  // GPS failure
  s.ServicePass();
  EXPECT_EQ(s.GetServiceState(), SERVICE_STATE_DIAGNOSIS);
  s.SetDiagnosisFlag(0);  // refused: a failure bit is set
  EXPECT_EQ(s.GetDiagnosisFlag(), 8u);
  s.ServicePass();
  EXPECT_EQ(s.GetServiceState(), SERVICE_STATE_DIAGNOSIS);
  EXPECT_EQ(board->GetErrorCode(), 8);
}

TEST_F(RServiceTest, DiagnosisBitsFromManyThreadsAreNeverLost) {
  TestService& s = Service();
  s.SetDiagnosisFlag(4);  // a camera failure: the word can no longer be cleared
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 10000; ++i) s.SetDiagnosisFlag(1u << (8 + t));
    });
  }
  threads.emplace_back([&s] {
    for (int i = 0; i < 10000; ++i) s.SetDiagnosisFlag(0);
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(s.GetDiagnosisFlag(), 0xFF05u);

  // Without a latched bit a clear wins over bits that are not failures.
  service.reset();
  TestService& fresh = Service();
  fresh.SetDiagnosisFlag(0x300);
  fresh.SetDiagnosisFlag(0);
  EXPECT_EQ(fresh.GetDiagnosisFlag(), 0u);
}

TEST_F(RServiceTest, RequestedCaptureAndItsResult) {
  for (bool fromApp : {true, false}) {
    SCOPED_TRACE(fromApp ? "from the app" : "from the web");
    service.reset();
    FaceIDManager::Destroy();
    TestService& s = Normal();
    FaceIDManager* faces = FaceIDManager::Instance();
    _DataFaceID stored;
    std::memset(&stored, 0, sizeof(stored));
    for (int i = 0; i < 200; ++i) {
      std::snprintf(stored.name, sizeof(stored.name), "stored %d", i);
      ASSERT_TRUE(faces->AddFaceID(stored));
    }

    s.SetCaptureModeFromApp(fromApp);
    char name[] = "SixteenCharsName+tail";
    s.SetFaceName(name);
    s.RequestDSMOperationMode(DSM_OPERATION_FACEID_CAPTURE);
    s.ServicePass();
    // The request takes effect after the pass: capture armed, mode 4.
    EXPECT_TRUE(s.IsCapturePending());
    EXPECT_EQ(s.GetOperationMode(), DSM_OPERATION_FACEID_CAPTURE);
    s.ServicePass();
    EXPECT_EQ(board->GetOperationMode(), DSM_OPERATION_FACEID_CAPTURE);

    // The algorithm delivers a face.
    _DataFaceID captured;
    std::memset(&captured, 0, sizeof(captured));
    std::memset(captured.name, 'x', sizeof(captured.name));
    captured.type = 3;
    captured.feature1[0] = 0x5A;
    board->SetFaceIDData(captured);
    board->SetResultFaceID(1);
    DsmServiceResult result{3, 0, 0, 0};
    s.SetResultData(&result);
    EXPECT_FALSE(s.IsCapturePending());
    EXPECT_EQ(faces->GetFaceIDSize(), 200);
    _DataFaceID first;
    ASSERT_TRUE(faces->GetFaceID(1, first));
    EXPECT_STREQ(first.name, "stored 1");  // the oldest went
    _DataFaceID added;
    ASSERT_TRUE(faces->GetFaceID(200, added));
    EXPECT_EQ(added.feature1[0], 0x5A);
    EXPECT_EQ(added.index, 199);
    // The app's name, 16 bytes kept and terminated; else a numbered name.
    EXPECT_STREQ(added.name, fromApp ? "SixteenCharsName" : "1 driver");
    EXPECT_EQ(neighbours.Take(), std::vector<std::string>{"DataManager::SetCaptureResultOn 1"});

    // A second result without a pending capture is ignored.
    s.SetResultData(&result);
    EXPECT_TRUE(neighbours.Take().empty());

    s.ServicePass();
    EXPECT_EQ(board->GetOperationMode(), fromApp ? DSM_OPERATION_DETECT : DSM_OPERATION_CALIBRATION);
    neighbours.Take();
  }
}

TEST_F(RServiceTest, CompareResultsNameTheDriverOnTheBoard) {
  TestService& s = Service();
  _DataFaceID driver;
  std::memset(&driver, 0, sizeof(driver));
  std::strcpy(driver.name, "Alice");
  ASSERT_TRUE(FaceIDManager::Instance()->AddFaceID(driver));
  struct Case {
    unsigned result;
    int index;
    const char* name;
    const char* match;
  };
  const Case cases[] = {
      {1, 1, "Alice", "Alice"},
      {2, 0, "Not listed", "Not listed"},
      {4, 0, "Driver Absence", "Not listed"},
      {8, 0, "Checking", "Not listed"},
      {1, 5, "Checking", "Not listed"},  // no such driver: names kept
  };
  for (const Case& c : cases) {
    board->SetResultFaceID(c.result);
    DsmServiceResult result{4, 0, 0, c.index};
    s.SetResultData(&result);
    unsigned char name[SharedData::kNameSize + 1] = {};
    int length = 0;
    board->GetCurrentFaceName(name, length);
    EXPECT_STREQ(reinterpret_cast<char*>(name), c.name) << c.result;
    unsigned char match[SharedData::kNameSize + 1] = {};
    board->GetCurrentFaceMatchName(match, length);
    EXPECT_STREQ(reinterpret_cast<char*>(match), c.match) << c.result;
  }
}

TEST_F(RServiceTest, RemovedCardStopsRecordingSoundsSevenTimesAndRebootsOnTheEighth) {
  TestService& s = Normal();
  s.TakeSounds();
  board->SetRecord(true);
  neighbours.SetSdDetected(0);
  LogCapture log;
  s.ServicePass();
  EXPECT_EQ(neighbours.Take(), (std::vector<std::string>{"RecordManager::Send 2"}));
  EXPECT_FALSE(board->GetRecord());
  for (int pass = 1; pass <= 7; ++pass) {
    s.ServicePass();
    EXPECT_EQ(s.TakeSounds(), std::vector<int>{KORA_NOTIFY_SD_CARD}) << pass;
    EXPECT_EQ(s.GetServiceState(), SERVICE_STATE_NORMAL);
    clock.Advance(seconds(1));
  }
  s.ServicePass();
  EXPECT_TRUE(s.TakeSounds().empty());
  EXPECT_EQ(s.GetServiceState(), SERVICE_STATE_REBOOT);
  EXPECT_TRUE(log.Contains("SD Remove Reboot\n\n"));
}

TEST_F(RServiceTest, PulledCardCountsSecondsWhileResultsWakeTheServiceTenTimesASecond) {
  TestService& s = Normal();
  s.TakeSounds();
  neighbours.SetSdDetected(0);
  const auto pulled = clock.SteadyNow();
  std::vector<double> sounds;
  double rebootAt = -1;
  // The camera runs: every result wakes the service for a pass.
  for (int pass = 0; pass < 120 && rebootAt < 0; ++pass) {
    s.SetResultData(nullptr);
    s.ServicePass();
    const double at = std::chrono::duration<double>(clock.SteadyNow() - pulled).count();
    for (size_t i = s.TakeSounds().size(); i > 0; --i) sounds.push_back(at);
    if (s.GetServiceState() == SERVICE_STATE_REBOOT) rebootAt = at;
    clock.Advance(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(sounds.size(), 7u);
  for (size_t i = 0; i < sounds.size(); ++i) EXPECT_NEAR(sounds[i], 0.1 + static_cast<double>(i), 0.01) << i;
  EXPECT_NEAR(rebootAt, 7.1, 0.01);
}

TEST_F(RServiceTest, InvalidCardEventRebootsWithItsOwnLine) {
  TestService& s = Normal();
  LogCapture log;
  s.SetDeviceEventStatus(DEVICE_EVENT_SD_INVALID);
  for (int pass = 0; pass < 9; ++pass) {
    s.ServicePass();
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(s.GetServiceState(), SERVICE_STATE_REBOOT);
  EXPECT_TRUE(log.Contains("SD Invalid Reboot\n\n"));
  EXPECT_EQ(s.TakeSounds().size(), 7u);
}

TEST_F(RServiceTest, InsertedCardRebootsAtOnce) {
  neighbours.SetSdDetected(0);
  TestService& s = Normal();
  LogCapture log;
  neighbours.SetSdDetected(1);
  s.ServicePass();
  EXPECT_EQ(s.GetServiceState(), SERVICE_STATE_REBOOT);
  EXPECT_TRUE(log.Contains("SD DETECT\n"));
}

TEST_F(RServiceTest, ReadyCardWithAnUpdateRunsItOnceAndReboots) {
  TestService& s = Normal();
  s.ServicePass();
  neighbours.SetUpdatePending(1);
  LogCapture log;
  s.SetDeviceEventStatus(DEVICE_EVENT_SD_READY);
  s.ServicePass();
  EXPECT_EQ(s.GetServiceState(), SERVICE_STATE_SD_UPDATE);
  s.ServicePass();
  EXPECT_EQ(s.GetServiceState(), SERVICE_STATE_REBOOT);
  EXPECT_EQ(neighbours.Take(), (std::vector<std::string>{"SysUpdate::CheckUpdateFile 1", "NetworkManager::NetProcDown",
                                                         "SysUpdate::UpdateProcess"}));
  EXPECT_TRUE(log.Contains("REBOOT : FW UPDATE / CONFIG CAHNGE(SD)\n"));
}

TEST_F(RServiceTest, ReadyCardWithoutUpdateStartsTheRecorderOrTheReplay) {
  TestService& s = Normal();
  s.ServicePass();
  s.SetDeviceEventStatus(DEVICE_EVENT_SD_READY);
  s.ServicePass();
  EXPECT_EQ(neighbours.Take(), (std::vector<std::string>{"SysUpdate::CheckUpdateFile 1", "RecordManager::Send 255"}));
  board->SetServiceOperationMode(SERVICE_STATE_REPLAY);
  s.SetDeviceEventStatus(DEVICE_EVENT_SD_READY);
  s.ServicePass();
  EXPECT_EQ(neighbours.Take(), (std::vector<std::string>{"SysUpdate::CheckUpdateFile 1", "CameraFile::onSdcard"}));
  EXPECT_EQ(s.GetServiceState(), SERVICE_STATE_NORMAL);
  // An acknowledged event ends one pass without mode selection.
  board->SetOperationMode(DSM_OPERATION_NONE);
  s.SetDeviceEventStatus(DEVICE_EVENT_SD_ACK);
  s.ServicePass();
  EXPECT_EQ(board->GetOperationMode(), DSM_OPERATION_NONE);
  s.ServicePass();
  EXPECT_EQ(board->GetOperationMode(), DSM_OPERATION_DETECT);
}

TEST_F(RServiceTest, AbsenceTable) {
  struct Case {
    bool vss;
    unsigned speed;
    bool testMode;
    int fmsFormat;
    int secondsInMode;
    bool absent;  // and its snapshot
  };
  const Case cases[] = {
      // With a speed sensor: only above 3 (or in test mode), after the
      // 30 s grace.
      {true, 0, false, 0, 31, false},
      {true, 3, false, 0, 31, false},
      {true, 4, false, 0, 31, true},
      {true, 4, false, 0, 29, false},
      {true, 0, true, 0, 31, true},
      // Without: above 3, or at the absence speed with fleet format 7.
      {false, 3, false, 0, 31, false},
      {false, 4, false, 0, 31, true},
      {false, 4, false, 0, 29, false},
      {false, 0, true, 0, 31, true},
      {false, 4, false, 7, 31, false},
      {false, 25, false, 7, 31, true},
      {false, 0, true, 7, 31, true},
  };
  for (const Case& c : cases) {
    const std::string label = "vss " + std::to_string(c.vss) + " speed " + std::to_string(c.speed) + " test " +
                              std::to_string(c.testMode) + " fms " + std::to_string(c.fmsFormat) + " after " +
                              std::to_string(c.secondsInMode);
    service.reset();
    notify.reset();
    Serial(c.vss ? kVssSerial : kPlainSerial);
    Conf().Miscellaneous.Snapshot_absence = true;
    Conf().DSM.TestMode = c.testMode;
    Conf().Miscellaneous.FMSFormat = static_cast<uint8_t>(c.fmsFormat);
    Conf().Miscellaneous.absence_working_speed = 25;
    board->SetFaceDetect({0, 0});
    board->SetFaceAbsence({0, 0});
    board->SetSpeed(c.speed);
    TestService& s = Normal();
    s.ServicePass();  // enters mode 1: the time reference starts
    clock.Advance(seconds(c.secondsInMode));
    s.ServicePass();
    TagFaceDetectResult absence;
    board->GetFaceAbsence(absence);
    EXPECT_EQ(absence.absence != 0, c.absent) << label;
    // The warning thread's evidence: the fleet snapshot (on units with a
    // speed sensor), or the VodIvo back-end's.
    std::vector<std::string> snapshot;
    if (c.fmsFormat == 7) {
      snapshot = {"VidoriManager::makeSnapshot 7"};
    } else if (c.vss) {
      snapshot = {"FMSManager::Snapshot 7 0", "FMSManager::SnapshotSD 7"};
    }
    EXPECT_EQ(Without(neighbours.Take(), "NetworkManager"), c.absent ? snapshot : std::vector<std::string>{})
        << label;
    // A face back clears it at once.
    board->SetFaceDetect({1, 0});
    s.ServicePass();
    board->GetFaceAbsence(absence);
    EXPECT_EQ(absence.absence, 0) << label;
  }
}

TEST_F(RServiceTest, ShockClipOnlyWhileRecordingSnapshotAlways) {
  Conf().Miscellaneous.Snapshot_gsensor = true;
  TestService& s = Service();
  for (bool recording : {true, false}) {
    board->SetRecord(recording);
    board->SetGsensor(false);
    s.SetDeviceEventStatus(DEVICE_EVENT_SHOCK);
    EXPECT_TRUE(board->GetGsensor());
    std::vector<std::string> expected = {"FMSManager::Snapshot 8 0", "FMSManager::SnapshotSD 8"};
    if (recording) expected.insert(expected.begin(), "RecordManager::Send 5");
    EXPECT_EQ(neighbours.Take(), expected);
    clock.Advance(seconds(31));  // past the shock snapshots' hold-off
  }
}

TEST_F(RServiceTest, ButtonEvents) {
  TestService& s = Normal();
  s.TakeSounds();
  std::string printed;
  {
    StdoutCapture out;
    // Button 2 short in calibration mode: nothing.
    neighbours.SetCalibrationClient(1);
    board->SetCalibLogin(true);
    s.ServicePass();
    s.ServicePass();
    ASSERT_EQ(s.GetOperationMode(), DSM_OPERATION_CALIBRATION);
    s.SetButtonStatus(2, 3);
    s.ServicePass();
    EXPECT_EQ(s.GetSetupState(), 0);
    neighbours.SetCalibrationClient(0);
    s.ServicePass();
    // In monitoring it starts the camera set-up (on a speed-sensor unit).
    s.SetButtonStatus(2, 4);
    s.ServicePass();
    EXPECT_EQ(s.GetSetupState(), 1);
    printed = out.Text();
  }
  EXPECT_NE(printed.find("[ERR][rservice:1189] BUTTON[2 : 3]\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Button Cam Setup On\n"), std::string::npos);
  EXPECT_EQ(ConfigManager::Instance()->GetCalibGaze()->MAGIC & calib_gaze::kInitialStoredBits, 0u);

  // Held long: Wi-Fi on and its sound.
  s.SetButtonStatus(2, 5);
  s.ServicePass();
  EXPECT_EQ(neighbours.Count("DeviceWiFiManager::RequestOnWiFi"), 1u);
  EXPECT_EQ(s.TakeSounds(), std::vector<int>{KORA_NOTIFY_WIFI_ON});
  // Button 3 raises the board's flag at once and sounds.
  s.SetButtonStatus(3, 1);
  EXPECT_EQ(board->ButtonEvent.load(), 1);
  s.ServicePass();
  EXPECT_EQ(s.TakeSounds(), std::vector<int>{KORA_NOTIFY_BUTTON_3});
  // Button 1 pressed: the sound level; released: nothing.
  s.SetButtonStatus(1, 1);
  s.ServicePass();
  EXPECT_EQ(s.TakeSounds(), std::vector<int>{-1});
  s.SetButtonStatus(1, 0);
  s.ServicePass();
  // An event is taken once.
  s.ServicePass();
  EXPECT_TRUE(s.TakeSounds().empty());
}

TEST_F(RServiceTest, SmartphoneChangeRestartsTheMediaServer) {
  TestService& s = Normal();
  board->SetSmartPhoneConnected(true);
  std::string printed;
  {
    StdoutCapture out;
    s.ServicePass();
    s.ServicePass();
    printed = out.Text();
  }
  EXPECT_EQ(Without(neighbours.Take(), "DataManager"),
            (std::vector<std::string>{"NetworkManager::RequestVistraOn 0 0", "RecordManager::Send 8",
                                      "NetworkManager::RequestVistraOn 1 1"}));
  EXPECT_NE(printed.find("RTSP STERAM CLOSE\n"), std::string::npos);
  EXPECT_TRUE(SaveImageManager::Instance()->GetSaveFlag());
}

TEST_F(RServiceTest, PowerEventsAskForTheirPowerOff) {
  struct Case {
    __device_event_type event;
    int signal;
  };
  // The shut-down path is not installed in the child: the raised signal
  // ends it, which is what the request asks for.
  const Case cases[] = {{DEVICE_EVENT_POWER_OFF, SIGUSR1},
                        {DEVICE_EVENT_THERMAL, SIGUSR2},
                        {DEVICE_EVENT_SD_INSERTED, SIGQUIT}};
  for (const Case& c : cases) {
    const auto status = RunInChild(
        [this, &c] {
          signal(c.signal, SIG_DFL);
          Service().SetDeviceEventStatus(c.event);
          std::_Exit(0);
        },
        seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + c.signal) << c.event;
  }
}

TEST_F(RServiceTest, ThreadRunsWithoutBusAndStopsAtOnce) {
  TestService& s = Service();
  ASSERT_EQ(s.Start(0, 0), 0);
  const auto started = std::chrono::steady_clock::now();
  while (board->GetErrorCode() != 1 && std::chrono::steady_clock::now() - started < seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(board->GetErrorCode(), 1);
  EXPECT_TRUE(s.IsRunning());
  // The start-up sound on a unit other than model 37.
  EXPECT_EQ(s.TakeSounds().front(), KORA_NOTIFY_STARTUP);
  // A wake-up runs a pass at once.
  board->SetErrorCode(0);
  s.SetButtonStatus(3, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(board->GetErrorCode(), 1);
  const auto stopping = std::chrono::steady_clock::now();
  s.ThreadStop();
  EXPECT_EQ(s.StopUntilExit(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(500));
}

}  // namespace
