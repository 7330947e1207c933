// The monitoring bridge: its algorithm settings from the configuration, the
// requests it sends (scripted peer) and what its results do to the shared
// state board.
#include "main/kora/algorithm/dsm_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/algorithm/monitoring_loss.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/data_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/main/kora/algorithm/algorithm_peer.h"
#include "tests/main/kora/algorithm/algorithm_requests.h"
#include "tests/support/fast_ipc_timing.h"
#include "tests/support/log_capture.h"
#include "tests/support/monitoring_singletons.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// Serial numbers: model 37 (head down offered), model 32, model 33 "RU" (a
// unit with a vehicle speed sensor).
constexpr char kModel37[] = "25030c41074b520119";
constexpr char kModel32[] = "22030c41074b520119";
constexpr char kModel33Vss[] = "21030c410752550119";

class DsmManagerTest : public ::testing::Test {
 protected:
  // The peer must be serving before any DsmManager exists, because Dsm() builds the manager lazily
  // and its InitDSM sends requests to the peer. conf points into ConfigManager's calibration, so
  // each test edits the settings in place before the manager reads them.
  void SetUp() override {
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    board = Singleton<SharedManager>::Instance()->GetMemory();
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    conf = ConfigManager::Instance()->GetCalibConf();
  }
  void TearDown() override {
    // The manager is reset first, while the singletons it was built against still exist.
    dsm.reset();
    DestroyMonitoringSingletons();
  }

  // The serial picks the model, which the tests expect to change the Initialize masks and the
  // seat-belt active speed.
  void Serial(const char* serial) { ASSERT_TRUE(ConfigManager::Instance()->WriteSerial(serial)); }
  // Each value is narrowed to uint8_t. The tests pass 0, 1 or 2, and 2 is used only for
  // distraction.
  void Enable(int drowsiness, int distraction, int headDown, int yawn, int phone, int smoking, int seatbelt) {
    conf->DSM.Drowsiness.Enable = static_cast<uint8_t>(drowsiness);
    conf->DSM.Distraction.Enable = static_cast<uint8_t>(distraction);
    conf->DSM.Headdown.Enable = static_cast<uint8_t>(headDown);
    conf->DSM.Yawning.Enable = static_cast<uint8_t>(yawn);
    conf->DSM.Phone.Enable = static_cast<uint8_t>(phone);
    conf->DSM.Smoking.Enable = static_cast<uint8_t>(smoking);
    conf->DSM.Seatbelt.Enable = static_cast<uint8_t>(seatbelt);
  }
  DsmManager& Dsm() {
    // The manager is built lazily, so a test can set the serial, the enables and the board before
    // it exists. After dsm.reset(), the next call builds a fresh manager; the case loop in
    // MasksAndModelsFollowTheEnablesAndTheModel relies on this.
    if (!dsm) dsm = std::make_unique<DsmManager>(FastIpcTiming());
    return *dsm;
  }
  // Keeps the peer's log order, so back() is the latest request with that id.
  std::vector<PeerRequest> RequestsWithId(uint16_t id) const {
    std::vector<PeerRequest> found;
    for (const PeerRequest& request : peer.Requests()) {
      if (request.id == id) found.push_back(request);
    }
    return found;
  }

  TestRoot root;
  // The peer holds a reference to root. Members are initialised in declaration order, so root has
  // to be declared before peer.
  AlgorithmPeer peer{root};
  SharedData* board = nullptr;
  calib_conf* conf = nullptr;
  std::unique_ptr<DsmManager> dsm;
};

// The expectations put the speed in the low 16 bits, the second argument at 0x10000 and the third
// at 0x20000. Speed 80 with both flags gives 0x30000 | 0x50 = 0x30050. A speed of 0x12345 is cut
// down to 0x2345.
TEST(VehicleWordTest, SpeedAndTurnSignals) {
  EXPECT_EQ(DsmManager::VehicleWord(80, true, true), 0x30050u);
  EXPECT_EQ(DsmManager::VehicleWord(80, false, false), 80u);
  EXPECT_EQ(DsmManager::VehicleWord(0x12345, true, false), (0x12345u & 0xFFFF) | 0x10000u);
  EXPECT_EQ(DsmManager::VehicleWord(3, false, true), 0x20003u);
}

TEST_F(DsmManagerTest, FramesGoWithTheVehicleWord) {
  Dsm().InitDSM();
  ASSERT_TRUE(Dsm().Api()->IsInitialized());
  board->SetSpeed(80);
  board->SetLeftTurnSignal(true);
  board->SetRightTurnSignal(true);
  std::vector<uint8_t> frame(IDsmIPC::kFrameSize, 7);
  Dsm().SetFrame(frame.data(), 42);
  EXPECT_EQ(SaveImageManager::Instance()->GetAlgImagePtr(), frame.data());
  // A starved peer can read the frame after the bridge stopped waiting for
  // its answer: what was sent is what this checks.
  ASSERT_TRUE(peer.WaitForRequests([](const std::vector<PeerRequest>& sent) {
    return std::any_of(sent.begin(), sent.end(), [](const PeerRequest& request) { return request.id == 0x39; });
  }));
  const auto requests = peer.Requests();
  ASSERT_GE(requests.size(), 2u);
  // The request just before the image carries the vehicle word: speed 80 with both turn signals
  // set gives 0x30050.
  EXPECT_EQ(DescribeRequest(requests[requests.size() - 2]), "SetVehicle_CANData 0x30050");
  EXPECT_EQ(requests.back().id, 0x39);
  // The second word of SetInputImage carries the frame number given to SetFrame, here 42.
  EXPECT_EQ(requests.back().Word(1), 42u);
}

TEST_F(DsmManagerTest, MasksAndModelsFollowTheEnablesAndTheModel) {
  struct Case {
    const char* name;
    const char* serial;
    int enables[7];
    int seatbeltCanId;
    uint32_t maskA;
    uint32_t maskB;
    uint32_t models;
  };
  // Each case sets the serial, the enables and the seat-belt CAN id, then checks the three words
  // of the latest Initialize and the "DSM Count" log line. The case with phone and smoking off
  // expects a count of 7; every other case expects 8.
  const std::vector<Case> cases = {
      {"all on, model 37", kModel37, {1, 1, 1, 1, 1, 1, 1}, 0, 0x33C3131, 0x8003131, 8},
      {"all on, model 32", kModel32, {1, 1, 1, 1, 1, 1, 1}, 0, 0x33C3111, 0x8003111, 8},
      {"no phone, no smoking", kModel37, {1, 2, 1, 1, 0, 0, 1}, 0, 0x33C0131, 0x8000131, 7},
      {"smoking only", kModel37, {0, 0, 0, 0, 0, 1, 0}, 0, 0x3382000, 0x8002000, 8},
      {"seat belt from CAN", kModel37, {1, 1, 0, 1, 1, 1, 1}, 0x3A1, 0x3383111, 0x8003111, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serial(c.serial);
    Enable(c.enables[0], c.enables[1], c.enables[2], c.enables[3], c.enables[4], c.enables[5], c.enables[6]);
    // A nonzero seat-belt CAN id is expected to log that vision-based seat-belt detection is
    // disabled. A zero id must not produce that line.
    conf->CAN.SeatBelt.Id = c.seatbeltCanId;
    LogCapture log;
    EXPECT_EQ(Dsm().InitDSM(), 1);
    const auto initialize = RequestsWithId(0x00);
    ASSERT_FALSE(initialize.empty());
    EXPECT_EQ(initialize.back().Word(0), c.maskA);
    EXPECT_EQ(initialize.back().Word(1), c.maskB);
    EXPECT_EQ(initialize.back().Word(2), c.models);
    EXPECT_EQ(initialize.back().Word(3), 0u) << "no registered driver: an empty face-ID dump";
    EXPECT_TRUE(log.Contains("DSM Count " + std::to_string(c.models)));
    EXPECT_EQ(log.Contains("Seat Belt CAN use, Disable Seatbelt Vision"), c.seatbeltCanId != 0);
    // The manager is wound down and dropped so that the next case builds a fresh one and sends its
    // own Initialize. RequestsWithId(0x00).back() then reads that case's words.
    Dsm().DeinitDSM();
    dsm.reset();
  }
}

TEST_F(DsmManagerTest, SettingsComeFromTheConfiguration) {
  Serial(kModel33Vss);
  ConfigManager* config = ConfigManager::Instance();
  conf->DSM.TimeoutFeature = 1;
  conf->DSM.TestMode = 1;
  conf->DSM.CalibrationRange = 1;
  conf->DSM.Seatbelt.DriverPos = 0;
  conf->DSM.HWSwitchLock = 1;
  conf->DSM.Drowsiness.Sensitivity = 1;
  conf->DSM.Distraction.Sensitivity = 3;
  conf->DSM.Seatbelt.Enable = 1;
  config->SetDetectSpeedType(DSM::DETAIL_WORKING_SPEED);
  // Each speed kind gets its own value, 40 + kind. The activeSpeed expected for each group (41,
  // 42, 46, and so on) therefore shows which kind feeds that group.
  for (int kind = WORKING_SPEED_ALL; kind <= WORKING_SPEED_SEATBELT; ++kind) {
    config->SetWarnSpeed(40 + kind, static_cast<KORA_WORKING_SPEED_DETAIL>(kind));
  }
  calib_gaze* gaze = config->GetCalibGaze();
  gaze->YAW = 3;
  gaze->PITCH = -4;
  gaze->IYAW = 5;
  gaze->IPITCH = -6;
  // Camera 2 is expected to give the board id 0x10020202, the same mapping that
  // BoardIdFromTheCameraId checks.
  board->CameraID.store(2);
  // OUTER_BOX_SHORT is expected to appear in the settings as outerBoxType 2.
  DataManager::Instance()->SetOuterBoxType(OUTER_BOX_SHORT);
  LogCapture log;
  Dsm().Init_DSM_Pram();
  const _DsmInitParam& param = Dsm().Settings();
  EXPECT_TRUE(log.Contains("test_mode_range 1")) << log.Text();
  EXPECT_EQ(param.gating, 1);
  EXPECT_EQ(param.cameraId, 0x10020202u);
  EXPECT_EQ(param.testMode, 1);
  EXPECT_EQ(param.testRangeA, 70);
  EXPECT_EQ(param.testRangeB, 70);
  EXPECT_EQ(param.driverSeatSide, 0);
  EXPECT_EQ(param.inputImageFormat, 6);
  EXPECT_EQ(param.cameraFps, 30.0);
  EXPECT_EQ(param.algorithmFps, 10.0);
  EXPECT_EQ(param.algorithmWidth, 1280);
  EXPECT_EQ(param.algorithmHeight, 720);
  // The face-angle limits: pitch -10..20, yaw -35..35, roll -10..10.
  EXPECT_EQ(param.setupPitchMin, -10);
  EXPECT_EQ(param.setupPitchMax, 20);
  EXPECT_EQ(param.setupYawMin, -35);
  EXPECT_EQ(param.faceIdYawMax, 35);
  EXPECT_EQ(param.faceIdRollMin, -10);
  EXPECT_EQ(param.detectSpeedType, 1);
  EXPECT_EQ(param.group[_DsmInitParam::kDrowsiness].activeSpeed, 41);
  EXPECT_EQ(param.group[_DsmInitParam::kDistraction].activeSpeed, 42);
  EXPECT_EQ(param.group[_DsmInitParam::kHeadDown].activeSpeed, 46);
  EXPECT_EQ(param.group[_DsmInitParam::kYawn].activeSpeed, 43);
  EXPECT_EQ(param.group[_DsmInitParam::kSmoking].activeSpeed, 45);
  // On this speed-sensor unit the seat belt keeps its configured speed, 47. The model 32 unit in
  // the next test expects 0.
  EXPECT_EQ(param.group[_DsmInitParam::kSeatbelt].activeSpeed, 47) << "a speed sensor unit keeps it in test mode";
  EXPECT_EQ(param.group[_DsmInitParam::kSeatbelt].duration, 15000);
  EXPECT_EQ(param.group[_DsmInitParam::kDrowsiness].sensitivity, 1);
  EXPECT_EQ(param.group[_DsmInitParam::kDistraction].sensitivity, 3);
  EXPECT_EQ(param.group[_DsmInitParam::kSeatbelt].sensitivity, 0) << "its fourth byte, the driver position";
  EXPECT_EQ(param.standardYaw, 3);
  EXPECT_EQ(param.standardPitch, -4);
  EXPECT_EQ(param.initialYaw, 5);
  EXPECT_EQ(param.initialPitch, -6);
  EXPECT_EQ(param.fixedSetupLimits, 1);
  EXPECT_EQ(param.outerBoxType, 2);
  EXPECT_EQ(param.faceIdDataSize, 0);
  EXPECT_NE(param.faceIdData, nullptr);
}

// With the hardware switch lock off, the sensitivity comes from the switch file for every group:
// "1" and "9" give 2, and "6" gives 3. Once the file is gone, the test expects a logged failure
// and a sensitivity of 3.
TEST_F(DsmManagerTest, SensitivityFromTheSwitchWithoutTheLock) {
  Serial(kModel32);
  conf->DSM.HWSwitchLock = 0;
  conf->DSM.TestMode = 1;
  conf->DSM.CalibrationRange = 0;
  ConfigManager::Instance()->SetDetectSpeedType(DSM::SINGLE_WORKING_SPEED);
  ConfigManager::Instance()->SetWarnSpeed(25, WORKING_SPEED_ALL);
  struct Case {
    const char* switches;
    int level;
  };
  for (const Case& c : {Case{"1\n", 2}, Case{"6\n", 3}, Case{"9\n", 2}}) {
    SCOPED_TRACE(c.switches);
    // The switch state is written under the test root, where the manager reads it.
    root.WriteFile("/sys/class/misc/vexar/paino_buttons", c.switches);
    Dsm().Init_DSM_Pram();
    const _DsmInitParam& param = Dsm().Settings();
    for (int g = 0; g < 6; ++g) EXPECT_EQ(param.group[g].sensitivity, c.level) << g;
    for (int g = 0; g < 6; ++g) EXPECT_EQ(param.group[g].activeSpeed, 25) << g;
    EXPECT_EQ(param.group[_DsmInitParam::kSeatbelt].activeSpeed, 0) << "no speed sensor, test mode";
    // CalibrationRange 0 is expected to give a test range of 20, against 70 when the range is 1 in
    // SettingsComeFromTheConfiguration.
    EXPECT_EQ(param.testRangeA, 20);
  }
  LogCapture log;
  unlink(root.Path("/sys/class/misc/vexar/paino_buttons").c_str());
  Dsm().Init_DSM_Pram();
  EXPECT_TRUE(log.Contains("init paino switch failure"));
  EXPECT_EQ(Dsm().Settings().group[0].sensitivity, 3);
}

TEST_F(DsmManagerTest, StartWritesTheLimitsAndPoseToTheBoard) {
  Serial(kModel37);
  conf->DSM.HWSwitchLock = 1;
  conf->DSM.Distraction.Sensitivity = 1;
  conf->DSM.Distraction.Enable = 2;
  ConfigManager::Instance()->GetCalibGaze()->YAW = 8;
  ConfigManager::Instance()->GetCalibGaze()->PITCH = -2;
  // InitDSM is expected to write the distraction limits and the calibrated yaw and pitch to the
  // board. A second InitDSM call must not send a second Initialize (0x00).
  EXPECT_EQ(Dsm().InitDSM(), 1);
  EXPECT_EQ(board->YawLimitLeft.load(), 35);
  EXPECT_EQ(board->YawLimitRight.load(), 35);
  EXPECT_EQ(board->PitchLimitUp.load(), 25);
  EXPECT_EQ(board->PitchLimitDown.load(), 25);
  EXPECT_EQ(board->PoseYaw.load(), 8);
  EXPECT_EQ(board->PosePitch.load(), -2);
  EXPECT_EQ(Dsm().InitDSM(), 1);
  EXPECT_EQ(RequestsWithId(0x00).size(), 1u) << "initialised once";

  LogCapture log;
  // The wind-down is expected to send ThreadClear (0x3b) once and to free the face-ID data. A
  // second call only logs and sends nothing.
  EXPECT_EQ(Dsm().DeinitDSM(), 1);
  EXPECT_TRUE(log.Contains("DSM Manager DeinitDSM"));
  EXPECT_EQ(RequestsWithId(0x3b).size(), 1u);
  EXPECT_EQ(Dsm().Settings().faceIdData, nullptr);
  EXPECT_EQ(Dsm().DeinitDSM(), 1) << "a second time only prints";
  EXPECT_EQ(RequestsWithId(0x3b).size(), 1u);
}

// The shut-down winds the monitoring down with DeinitDSM and then ends the
// process without destructors: an outage of the link still open is said
// there, once, with its count.
TEST_F(DsmManagerTest, DeinitSaysWhatAnOutageOfTheLinkStillOpenCost) {
  EXPECT_EQ(Dsm().InitDSM(), 1);
  ASSERT_TRUE(Dsm().Api()->IsInitialized());
  LogCapture log;
  // The peer's "close" command drops the link. The test waits until the client reports the link as
  // down before it sends frames.
  ASSERT_TRUE(peer.Command("{\"op\": \"close\"}"));
  ASSERT_TRUE(WaitUntil([&] { return Dsm().Api()->Client()->LinkDown(); }));
  std::vector<uint8_t> frame(IDsmIPC::kFrameSize);
  // Three frames at two requests each (vehicle word and image) make six failed requests. The
  // request DeinitDSM sends while winding down makes seven.
  for (unsigned long number = 1; number <= 3; ++number) Dsm().SetFrame(frame.data(), number);
  EXPECT_EQ(Dsm().DeinitDSM(), 1);
  // Each frame's vehicle word and image, and the wind-down's request.
  EXPECT_TRUE(log.Contains("algorithm link: 7 requests failed while it was down")) << log.Text();
  dsm.reset();
  // Destroying the manager after DeinitDSM must not report the same outage a second time.
  EXPECT_EQ(log.Count("requests failed while it was down"), 1) << log.Text();
  // Clears the recorded loss so that it does not carry into later tests in the same process.
  MonitoringLoss::Reset();
}

// A result handler that holds the link's callback thread until released,
// as a handler waiting on a thread the shut-down has parked does.
struct HeldHandler {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  // The instance is a function-local static because Handle is installed as a plain function
  // pointer with no context to carry state.
  static HeldHandler& Instance() {
    static HeldHandler held;
    return held;
  }
  // Runs on the client's callback thread. It marks entry, wakes any waiter, and blocks until
  // Release sets released.
  static void Handle() {
    HeldHandler& held = Instance();
    std::unique_lock<std::mutex> lock(held.mutex);
    held.entered = true;
    held.changed.notify_all();
    held.changed.wait(lock, [&] { return held.released; });
  }
  bool Entered() {
    std::lock_guard<std::mutex> lock(mutex);
    return entered;
  }
  // Sets released under the lock and wakes Handle's wait, so the held callback thread can return.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST_F(DsmManagerTest, DeinitReturnsWhileACallbackIsHeldInItsHandler) {
  EXPECT_EQ(Dsm().InitDSM(), 1);
  ASSERT_TRUE(Dsm().Api()->IsInitialized());
  // Installs the holding handler directly on the client. The peer's callback command then makes
  // the client run it on its callback thread.
  Dsm().Api()->Client()->IPC_VX_SetCallback_NotifyResultDSM(&HeldHandler::Handle);
  ASSERT_TRUE(peer.Command("{\"op\": \"callback\", \"id\": 64, \"data\": \"\"}"));
  ASSERT_TRUE(WaitUntil([] { return HeldHandler::Instance().Entered(); }));
  // DeinitDSM runs on another thread so the test can bound the wait. Release is called whatever
  // the outcome; otherwise the held thread, deinit.get() and the teardown would all block.
  std::future<int> deinit = std::async(std::launch::async, [this] { return Dsm().DeinitDSM(); });
  const bool returned = deinit.wait_for(WaitBound()) == std::future_status::ready;
  HeldHandler::Instance().Release();
  EXPECT_TRUE(returned) << "the wind-down waited for the held callback thread";
  EXPECT_EQ(deinit.get(), 1);
}

TEST_F(DsmManagerTest, InitReportsSuccessWhenTheAlgorithmFails) {
  // Scripts the peer to answer Create (id 1) with a zero word, so the algorithm reports a failure.
  ASSERT_TRUE(peer.Command("{\"op\": \"set\", \"id\": 1, \"data\": \"00000000\"}"));
  LogCapture log;
  EXPECT_EQ(Dsm().InitDSM(), 1);
  EXPECT_TRUE(log.Contains("IPC_VX_Create ERROR 0")) << log.Text();
  // The manager still counts itself as initialised while its API does not. SetFrame is then
  // expected to send no SetInputImage.
  EXPECT_TRUE(Dsm().IsInitialized());
  EXPECT_FALSE(Dsm().Api()->IsInitialized());
  std::vector<uint8_t> frame(IDsmIPC::kFrameSize);
  Dsm().SetFrame(frame.data(), 1);
  EXPECT_TRUE(RequestsWithId(0x39).empty()) << "frames are ignored";
}

TEST_F(DsmManagerTest, CameraSetupResetsTheResultsOnce) {
  Dsm().InitDSM();
  Dsm().SetOperationMode(DSM_OPERATION_DETECT);
  board->SetPfid(0x10020);
  board->SetCamSetup(TagCamSetupResult{9, 1, 1, 2, 3, 4, 5, 6});
  board->SetPsr(TagPSRResult{{2, 0, 0, 0}});
  // Entering camera set-up from detection is expected to clear the event word and the set-up
  // result, and to set the PSR word to 1.
  Dsm().SetOperationMode(DSM_OPERATION_CAMERA_SETUP);
  EXPECT_EQ(board->GetPfid(), 0u);
  TagCamSetupResult setup;
  board->GetCamSetup(setup);
  EXPECT_EQ(setup.code, 0);
  EXPECT_EQ(setup.initPitch, 0);
  TagPSRResult psr;
  board->GetPsr(psr);
  EXPECT_EQ(psr.word[0], 1u);

  board->SetPfid(0x10020);
  Dsm().SetOperationMode(DSM_OPERATION_CAMERA_SETUP);
  EXPECT_EQ(board->GetPfid(), 0x10020u) << "the same mode again changes nothing";
  // Entering face capture is expected to send one SetSetupFaceID_RequestFeature (0x21) and to
  // leave the event word untouched.
  Dsm().SetOperationMode(DSM_OPERATION_FACEID_CAPTURE);
  EXPECT_EQ(board->GetPfid(), 0x10020u);
  EXPECT_EQ(RequestsWithId(0x21).size(), 1u) << "capture mode asks for a face";
}

TEST_F(DsmManagerTest, GatedResultsLatchOneFlag) {
  // A TimeoutFeature of 1 turns on gating, and the result flags are latched only when it is on;
  // UngatedResultsLatchNothing checks the opposite case.
  conf->DSM.TimeoutFeature = 1;
  Dsm().Init_DSM_Pram();
  DsmNotify notify;
  std::memset(&notify, 0, sizeof(notify));
  notify.event = 0x10024;  // eyes closed and distraction
  notify.covered = 1;
  notify.faceDetect.faceInView = 1;
  notify.yaw = 11;
  notify.pitch = 12;
  notify.rawYaw = 13;
  notify.rawPitch = 14;
  notify.face.word[0] = 77;
  notify.psr.word[0] = 2;
  // The event word 0x10024 carries both the drowsiness and the distraction bits, yet only
  // drowsiness is expected to latch. A PSR word of 2 is expected to latch the phone flag.
  Dsm().CallbackFunction(API_KORA_CB_RESULT, &notify);
  EXPECT_TRUE(board->GetDrow());
  EXPECT_FALSE(board->GetDist()) << "only the first flag that applies";
  EXPECT_TRUE(board->GetPhone());
  EXPECT_EQ(board->GetPfid(), 0x10024u);
  EXPECT_TRUE(board->GetCameraCovered());
  TagFaceDetectResult face;
  board->GetFaceDetect(face);
  EXPECT_EQ(face.faceInView, 1);
  EXPECT_EQ(board->PoseYaw.load(), 11);
  EXPECT_EQ(board->PoseRawPitch.load(), 14);
  face_info_t raw;
  board->GetPfidRaw(raw);
  EXPECT_EQ(raw.word[0], 77);

  // Sent alone, the distraction bits now latch the distraction flag.
  notify.event = 0x1000C;
  notify.psr.word[0] = 1;
  Dsm().CallbackFunction(API_KORA_CB_RESULT, &notify);
  EXPECT_TRUE(board->GetDist());
  notify.event = 0x100000;
  Dsm().CallbackFunction(API_KORA_CB_RESULT, &notify);
  EXPECT_TRUE(board->GetHead());
  EXPECT_FALSE(board->GetYawn());
}

TEST_F(DsmManagerTest, UngatedResultsLatchNothing) {
  conf->DSM.TimeoutFeature = 0;
  Dsm().Init_DSM_Pram();
  DsmNotify notify;
  std::memset(&notify, 0, sizeof(notify));
  notify.event = 0x10024;
  // With gating off, the event word still reaches the board through GetPfid, but no drowsiness or
  // phone flag is set.
  notify.psr.word[0] = 2;
  Dsm().CallbackFunction(API_KORA_CB_RESULT, &notify);
  EXPECT_FALSE(board->GetDrow());
  EXPECT_FALSE(board->GetPhone());
  EXPECT_EQ(board->GetPfid(), 0x10024u);
}

TEST_F(DsmManagerTest, IdentificationAndSetupResultsReachTheBoard) {
  DsmNotify notify;
  std::memset(&notify, 0, sizeof(notify));
  notify.event = 0x10000;
  notify.faceIdEvent = {4, 0, 0, 3};
  notify.faceIdState = DSM_FACEID_KNOWN;
  // A known-face state with this identification event is expected to set the face-ID result to 1
  // and to clear the event word.
  Dsm().CallbackFunction(API_KORA_CB_RESULT, &notify);
  EXPECT_EQ(board->GetResultFaceID(), 1u);
  EXPECT_EQ(board->GetPfid(), 0u) << "an identification event clears the event word";

  DsmSetupNotify setup;
  std::memset(&setup, 0, sizeof(setup));
  setup.mode = DSM_OPERATION_CAMERA_SETUP;
  setup.camSetup.code = 15;
  setup.event = 0;
  setup.psr.word[0] = 1;
  board->SetPfid(5);
  // A camera set-up notification is expected to store its code on the board and clear the event
  // word that was set just before.
  Dsm().CallbackFunction(API_KORA_CB_SETUP, &setup);
  TagCamSetupResult camSetup;
  board->GetCamSetup(camSetup);
  EXPECT_EQ(camSetup.code, 15);
  EXPECT_EQ(board->GetPfid(), 0u);

  std::memset(&setup, 0, sizeof(setup));
  setup.mode = DSM_OPERATION_FACEID_CAPTURE;
  setup.flags = kDsmSetupFaceCaptured;
  setup.faceId.type = 3;
  setup.faceId.feature1[0] = 0x5A;
  setup.faceIdResult = 1;
  // A capture notification with kDsmSetupFaceCaptured is expected to store the captured face
  // record on the board.
  Dsm().CallbackFunction(API_KORA_CB_SETUP, &setup);
  _DataFaceID faceId;
  board->GetFaceIDData(faceId);
  EXPECT_EQ(faceId.type, 3);
  EXPECT_EQ(faceId.feature1[0], 0x5A);

  EXPECT_EQ(FaceIDManager::Instance()->GetRequestFlag(), 0);
  // The face-ID request callback carries no payload. It is expected only to raise FaceIDManager's
  // request flag.
  Dsm().CallbackFunction(API_KORA_CB_FACEID, nullptr);
  EXPECT_EQ(FaceIDManager::Instance()->GetRequestFlag(), 1);
}

TEST_F(DsmManagerTest, DetectSpeedsGoToTheAlgorithm) {
  board->SetDetSpeedMode(false);
  conf->DSM.CalibrationRange = 0;
  // Each UpdateDetectSpeed call sends nine requests: seven active speeds, the test mode and the
  // calibration range. Two calls therefore send at least 18.
  Dsm().UpdateDetectSpeed();
  board->SetDetSpeedMode(true);
  Dsm().UpdateDetectSpeed();
  std::vector<std::string> lines;
  for (const PeerRequest& request : peer.Requests()) lines.push_back(DescribeRequest(request));
  ASSERT_GE(lines.size(), 18u);
  const std::vector<std::string> last(lines.end() - 9, lines.end());
  EXPECT_EQ(last, (std::vector<std::string>{"SetDrowsiness_ActiveSpeed 0", "SetDistraction_ActiveSpeed 0",
                                            "SetHeaddown_ActiveSpeed 0", "SetYawn_ActiveSpeed 0",
                                            "SetPhone_ActiveSpeed 0", "SetSmoke_ActiveSpeed 0",
                                            "SetSeatbelt_ActiveSpeed 0", "SetTestMode 1",
                                            "SetTestModeCalibrationRange 20 20"}));
  // The tail of the first call, made with the detect-speed mode off, sent the test mode 0 and the
  // range 70 70.
  EXPECT_EQ(lines[lines.size() - 10], "SetTestModeCalibrationRange 70 70");
  EXPECT_EQ(lines[lines.size() - 11], "SetTestMode 0");
}

TEST_F(DsmManagerTest, BoardIdFromTheCameraId) {
  // Cameras 1 and 2 map to their own ids. Camera 0 and camera 3 both give 0x10040302.
  const std::vector<std::pair<int, uint32_t>> cases = {{1, 0x10010101}, {2, 0x10020202}, {0, 0x10040302}, {3, 0x10040302}};
  for (const auto& [camera, id] : cases) {
    board->CameraID.store(camera);
    EXPECT_EQ(Dsm().GetBoardID(), id) << camera;
  }
}

}  // namespace
