/*
 * Builds the algorithm's settings record from the calibration configuration and drives the koraAPI
 * front-end, which calls back into this object through ICallback. InitDSM fills the settings
 * (Init_DSM_Pram), hands them to API_KORA_Init and seeds the shared board; DeinitDSM undoes that
 * and frees the face-ID buffer the settings point into. Each frame goes to the front-end through
 * SetFrame with the vehicle word read from the board. Results come back through CallbackFunction,
 * which writes them into the SharedData board and passes them on to the service returned by
 * ServiceFactory. mParam is shared by both sides: its gating field also decides which sticky flags
 * the result handlers raise.
 */
#include "main/kora/algorithm/dsm_manager.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "main/kora/config/config_manager.h"
#include "main/kora/state/data_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/device/device_pbutton.h"
#include "main/kora/algorithm/monitoring_loss.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/service/rservice.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/path_root.h"

namespace {
constexpr std::chrono::milliseconds kStartPause{50};
constexpr uint32_t kMaskA = 0x3380000;
constexpr uint32_t kMaskB = DsmFeatureBit::kOtherEvent;
// The model whose algorithm detects head down.
constexpr int kHeadDownModel = 37;
// Given to the algorithm as the seat-belt group's duration, in milliseconds.
constexpr int kSeatbeltDuration = 15000;  // ms

// Every setup and face-ID path that reports a result ends here; a plain detection result passes
// null.
void HandResult(void* result) { ServiceFactory::Instance()->GetService()->SetResultData(result); }
}  // namespace

DsmManager::DsmManager() : DsmManager(IDsmIPC::Timing()) {}

// The front-end gets this object as its callback receiver. Zeroing mParam leaves every field that
// Init_DSM_Pram does not set at 0.
DsmManager::DsmManager(const IDsmIPC::Timing& timing, const Clock& clock)
    : mApi(new koraAPI(this, clock, timing)) {
  std::this_thread::sleep_for(kStartPause);
  std::memset(&mParam, 0, sizeof(mParam));
}

// Resetting first ends the front-end while mFaceIdBuffer, which mParam.faceIdData points into,
// still exists; member order alone would free the buffer before mApi.
DsmManager::~DsmManager() { mApi.reset(); }

SharedData* DsmManager::Board() {
  SharedData* board = Singleton<SharedManager>::Instance()->GetMemory();
  if (board == nullptr) DeviceDebug::Print(DeviceDebug::Red, "DsmManager: no shared state board%s\n", "");
  return board;
}

// Speed above 16 bits is cut off: speed 70 with the left signal gives 0x10046, and speed 70000
// keeps only 4464.
uint32_t DsmManager::VehicleWord(unsigned speed, bool left, bool right) {
  return (speed & 0xFFFF) | (left ? 0x10000u : 0u) | (right ? 0x20000u : 0u);
}

uint32_t DsmManager::GetBoardID() {
  SharedData* board = Board();
  // With no board the camera id counts as 0, so the default identifier is returned.
  const int cameraId = board != nullptr ? board->CameraID.load() : 0;
  switch (cameraId) {
    case 1:
      return 0x10010101;
    case 2:
      return 0x10020202;
    default:
      return 0x10040302;
  }
}

void DsmManager::Init_DSM_Pram() {
  ConfigManager* config = ConfigManager::Instance();
  const calib_conf& conf = *config->GetCalibConf();
  const CalibDsm& dsm = conf.DSM;

  // A fresh 4 MiB buffer on each call; the size the dump returns is stored as the size of the
  // face-ID data.
  mFaceIdBuffer.reset(new uint8_t[kFaceIdBufferSize]());
  mParam.faceIdDataSize = FaceIDManager::Instance()->FaceID2Dump(mFaceIdBuffer.get(), kFaceIdBufferSize, true);
  mParam.faceIdData = mFaceIdBuffer.get();

  mParam.gating = dsm.TimeoutFeature ? 1 : 0;
  mParam.cameraId = GetBoardID();
  mParam.testMode = dsm.TestMode ? 1 : 0;
  const int32_t testRange = dsm.CalibrationRange;
  DeviceDebug::Print(DeviceDebug::White, "test_mode_range %d\n%s", testRange, "");
  // CalibrationRange 1 gives 70 for both ranges, and any other value gives 20.
  mParam.testRangeA = mParam.testRangeB = testRange == 1 ? 70 : 20;

  mParam.cameraFps = 30.0;
  mParam.algorithmFps = 10.0;
  mParam.inputImageFormat = 6;
  mParam.cameraWidth = mParam.algorithmWidth = 1280;
  mParam.cameraHeight = mParam.algorithmHeight = 720;
  mParam.driverSeatSide = dsm.Seatbelt.DriverPos != 0 ? 1 : 0;

  mParam.setupPitchMin = mParam.faceIdPitchMin = config->GetCalibPitchDown();
  mParam.setupPitchMax = mParam.faceIdPitchMax = config->GetCalibPitchUp();
  // The right-yaw limit is negated to form the minimum, so right 30 and left 25 give -30..25; the
  // setup and face-ID ranges always match.
  mParam.setupYawMin = mParam.faceIdYawMin = -config->GetCalibYawRight();
  mParam.setupYawMax = mParam.faceIdYawMax = config->GetCalibYawLeft();
  mParam.setupRollMin = mParam.faceIdRollMin = config->GetCalibRollMin();
  mParam.setupRollMax = mParam.faceIdRollMax = config->GetCalibRollMax();

  DsmGroupParam* group = mParam.group;
  mParam.detectSpeedType = config->GetDetectSpeedType();
  static constexpr KORA_WORKING_SPEED_DETAIL kSpeedKinds[6] = {
      WORKING_SPEED_DROWSINESS, WORKING_SPEED_DISTRACTION, WORKING_SPEED_HEADDOWN,
      WORKING_SPEED_YAWNING,    WORKING_SPEED_PHONE,       WORKING_SPEED_SMOKING};
  // With detectSpeedType 0 every group uses the all-warnings speed; otherwise group i takes the
  // i-th kind, in the same order as the warnings array below.
  for (int i = 0; i < 6; ++i) {
    group[i].activeSpeed = config->GetWarnSpeed(mParam.detectSpeedType != 0 ? kSpeedKinds[i] : WORKING_SPEED_ALL);
  }
  // Outside VSS, test mode sets the seat-belt speed to 0.
  group[_DsmInitParam::kSeatbelt].activeSpeed =
      (!config->IsVSS() && dsm.TestMode) ? 0 : config->GetWarnSpeed(WORKING_SPEED_SEATBELT);
  group[_DsmInitParam::kSeatbelt].duration = kSeatbeltDuration;

  const CalibWarning* warnings[6] = {&dsm.Drowsiness, &dsm.Distraction, &dsm.Headdown,
                                     &dsm.Yawning,    &dsm.Phone,       &dsm.Smoking};
  for (int i = 0; i < 6; ++i) group[i].enable = warnings[i]->Enable;
  group[_DsmInitParam::kSeatbelt].enable = dsm.Seatbelt.Enable;
  // A configured CAN seat-belt id turns vision seat-belt detection off, whatever Enable says.
  if (conf.CAN.SeatBelt.Id != 0) {
    DeviceDebug::Print(DeviceDebug::White, "Seat Belt CAN use, Disable Seatbelt Vision%s\n", "");
    group[_DsmInitParam::kSeatbelt].enable = 0;
  }

  // With the lock set, each warning's own sensitivity is used and the seat-belt group takes
  // DriverPos. Otherwise the operate switch gives every group level 2 when on and level 3 when
  // off, and the seat-belt sensitivity is left as it was.
  if (dsm.HWSwitchLock) {
    for (int i = 0; i < 6; ++i) group[i].sensitivity = warnings[i]->Sensitivity;
    group[_DsmInitParam::kSeatbelt].sensitivity = dsm.Seatbelt.DriverPos;
  } else {
    const DevicePButton switches;
    const int level = switches.GetOperateSensitivity() != 0 ? 2 : 3;
    for (int i = 0; i < 6; ++i) group[i].sensitivity = level;
  }

  const calib_gaze& gaze = *config->GetCalibGaze();
  mParam.standardYaw = gaze.YAW;
  mParam.standardPitch = gaze.PITCH;
  mParam.initialYaw = gaze.IYAW;
  mParam.initialPitch = gaze.IPITCH;
  mParam.fixedSetupLimits = config->IsVSS() ? 1 : 0;
  mParam.outerBoxType = DataManager::Instance()->OuterBoxType();
}

// A second call returns at once; mInitialized is set only after the front-end and the board have
// been set up.
int DsmManager::InitDSM() {
  if (mInitialized.load()) return 1;
  Init_DSM_Pram();

  uint32_t maskA = kMaskA;
  uint32_t maskB = kMaskB;
  const DsmGroupParam* group = mParam.group;
  // Each enabled group ORs its feature bit into maskA and, unless `both` is false, into maskB. The
  // seat belt is the only feature kept out of maskB.
  auto add = [&](int which, uint32_t bits, bool both) {
    if (group[which].enable == 0) return;
    maskA |= bits;
    if (both) maskB |= bits;
  };
  add(_DsmInitParam::kDrowsiness, DsmFeatureBit::kDrowsiness, true);
  add(_DsmInitParam::kDistraction, DsmFeatureBit::kDistraction, true);
  if (ConfigManager::Instance()->SerialModel() == kHeadDownModel) {
    add(_DsmInitParam::kHeadDown, DsmFeatureBit::kHeadDown, true);
  }
  add(_DsmInitParam::kYawn, DsmFeatureBit::kYawn, true);
  add(_DsmInitParam::kPhone, DsmFeatureBit::kPhone, true);
  add(_DsmInitParam::kSmoking, DsmFeatureBit::kSmoking, true);
  add(_DsmInitParam::kSeatbelt, DsmFeatureBit::kSeatbelt, false);

  // The check applies to maskA after the additions, so bits already in the starting constant count
  // too.
  const int models = (maskA & (DsmFeatureBit::kPhone | DsmFeatureBit::kSmoking)) ? 8 : 7;
  DeviceDebug::Print(DeviceDebug::White, "DSM Count %d\n%s", models, "");
  const std::string romPath = PathRoot::Resolve(kRomPath);
  // The front-end's return value is not checked, so the call below returns 1 even if
  // initialisation failed.
  mApi->API_KORA_Init(romPath.c_str(), models, &mParam, maskA, maskB);
  Set_Shared_Default();
  mInitialized.store(1);
  return 1;
}

// The front-end is de-initialised only after a successful InitDSM. The outage count is reported on
// every call.
int DsmManager::DeinitDSM() {
  DeviceDebug::Print(DeviceDebug::White, "DSM Manager DeinitDSM%s\n", "");
  if (mInitialized.load()) {
    mApi->API_KORA_DeInit();
    mInitialized.store(0);
  }
  // An outage of the link still open is said with its count: the shut-down
  // ends the process without destructors, so nothing else would say it. The
  // link's threads are not joined here: its callback thread can be held in a
  // handler by a thread the shut-down has parked (the service thread that
  // asked for the restart), and the join would hold the shut-down forever.
  mApi->Client()->SayOutage();
  // Freeing the buffer and nulling the pointer stops mParam from pointing at freed memory; the
  // next InitDSM rebuilds both.
  mFaceIdBuffer.reset();
  mParam.faceIdData = nullptr;
  return 1;
}

// The pose written here is replaced by the measured pose of every result (NotifyPfidResult).
void DsmManager::Set_Shared_Default() {
  SharedData* board = Board();
  if (board == nullptr) return;
  board->YawLimitLeft.store(mParam.distractionYawLeft);
  board->YawLimitRight.store(mParam.distractionYawRight);
  board->PitchLimitUp.store(mParam.distractionPitchUp);
  board->PitchLimitDown.store(mParam.distractionPitchDown);
  board->PoseYaw.store(mParam.standardYaw);
  board->PosePitch.store(mParam.standardPitch);
}

void DsmManager::SetFrame(void* image, unsigned long frameNumber) {
  SharedData* board = Board();
  // Without a board the word is 0: speed 0 and no turn signal.
  const uint32_t word = board == nullptr ? 0
                                         : VehicleWord(board->GetSpeed(), board->GetLeftTurnSignal(),
                                                       board->GetRightTurnSignal());
  SaveImageManager::Instance()->SetAlgImagePtr(static_cast<unsigned char*>(image));
  mApi->API_KORA_SetFrame(image, static_cast<int>(word), frameNumber);
}

void DsmManager::SetOperationMode(DSM_OPERATION_MODE mode) {
  // A repeated mode is dropped; mPreviousMode starts at -1, so the first call always goes through.
  // The mode is stored whatever the front-end returns.
  if (mode == mPreviousMode) return;
  // The board is cleared only when the front-end reports that the camera set-up has started.
  if (mApi->API_KORA_SetOperationMode(mode) == DSM_OPERATION_CAMERA_SETUP) {
    // Entering the camera set-up: earlier results no longer hold.
    if (SharedData* board = Board()) {
      TagCamSetupResult setup;
      std::memset(&setup, 0, sizeof(setup));
      face_info_t face;
      std::memset(&face, 0, sizeof(face));
      board->SetCamSetup(setup);
      board->SetPfidRaw(face);
      board->SetPfid(0);
      board->SetPsr(TagPSRResult{{DsmPsrBit::kNothing, 0, 0, 0}});
    }
  }
  mPreviousMode = mode;
}

void DsmManager::UpdateDetectSpeed() {
  SharedData* board = Board();
  if (board == nullptr) return;
  const int32_t testRange = ConfigManager::Instance()->GetCalibConf()->DSM.CalibrationRange;
  // The range is 20 only when CalibrationRange is not 1 and the board is in test mode; in every
  // other case it is 70, for both ranges.
  const int range = (testRange != 1 && board->GetTestMode()) ? 20 : 70;
  mApi->API_KORA_UpdateDetectSpeed(board->GetWarnDrowSpeed(), board->GetWarnDistSpeed(),
                                   board->GetWarnHeaddownSpeed(), board->GetWarnYawnSpeed(),
                                   board->GetWarnPhoneSpeed(), board->GetWarnSmokeSpeed(),
                                   board->GetWarnSeatbeltSpeed(), board->GetTestMode() ? 1 : 0, range, range);
}

void DsmManager::SetCalibOuterBoxType(int type) {
  mApi->API_KORA_SetCalibOuterBoxType(static_cast<API_KORA_OUTER_BOX_TYPE>(type));
}
void DsmManager::GetCalibOutRect(_param_rect* rect, float sx, float sy) { mApi->API_KORA_GetCalibOutRect(rect, sx, sy); }
void DsmManager::GetCalibInRect(_param_rect* rect, float sx, float sy) { mApi->API_KORA_GetCalibInRect(rect, sx, sy); }
void* DsmManager::GetEventSnapshot(eKoraSnapshot mask) { return mApi->API_KORA_GetSnapshot(mask); }
int DsmManager::FaceDetected() { return mApi->API_KORA_FaceDetected(); }
int DsmManager::MouthDetected() { return mApi->API_KORA_MouthDetected(); }

// --- Results -------------------------------------------------------------------

void DsmManager::CallbackFunction(API_KORA_CB_TYPE type, void* data) {
  // FACEID only raises the request flag. SETUP in face-ID capture stores the raw face, and hands
  // face-ID data on only once a face has been captured; other modes copy the whole set-up. RESULT
  // writes pose and event data first, then PSR, then signals the service, then compares face IDs.
  // Any other type is ignored.
  switch (type) {
    case API_KORA_CB_FACEID:
      FaceIDManager::Instance()->SetRequestFlag(1);
      return;
    case API_KORA_CB_SETUP: {
      auto* setup = static_cast<DsmSetupNotify*>(data);
      SharedData* board = Board();
      if (setup == nullptr || board == nullptr) return;
      if (setup->mode == DSM_OPERATION_FACEID_CAPTURE) {
        board->SetPfidRaw(setup->face);
        if (setup->flags & kDsmSetupFaceCaptured) {
          board->SetFaceIDData(setup->faceId);
          board->SetResultFaceID(static_cast<unsigned>(setup->faceIdResult));
          HandResult(&setup->service);
        }
        return;
      }
      board->SetCamSetup(setup->camSetup);
      board->SetPfidRaw(setup->face);
      board->SetPfid(setup->event);
      board->SetPsr(setup->psr);
      HandResult(&setup->service);
      return;
    }
    case API_KORA_CB_RESULT: {
      auto* notify = static_cast<DsmNotify*>(data);
      // Once the monitoring is lost, a late result would bring back what was
      // cleared.
      if (notify == nullptr || MonitoringLoss::Lost()) return;
      // The face-ID comparison runs after the plain notice, so its own event reaches the service
      // separately.
      NotifyPfidResult(notify);
      NotifyPsrResult(notify);
      HandResult(nullptr);
      faceIDCompare(notify);
      return;
    }
  }
}

// Only reports the loss. RESULT callbacks are dropped once MonitoringLoss::Lost() is true.
void DsmManager::OnLinkLost() { MonitoringLoss::Report(MonitoringLoss::kAlgorithmLink); }

void DsmManager::NotifyPfidResult(const DsmNotify* notify) {
  SharedData* board = Board();
  if (board == nullptr) return;
  const bool covered = notify->covered != 0;
  // The board's covered flag is written only when its value changes.
  if (covered != board->GetCameraCovered()) board->SetCameraCovered(covered);
  board->SetFaceDetect(notify->faceDetect);
  board->SetPfid(notify->event);
  // Gating mirrors the builder's: the flags raised here are not cleared by this class.
  if (mParam.gating) {
    // One sticky flag per result, the first that applies.
    if (notify->event & DsmEventBit::kEyesClosed) {
      board->SetDrow(true);
    } else if (notify->event & DsmEventBit::kDistraction) {
      board->SetDist(true);
    } else if (notify->event & DsmEventBit::kHeadDown) {
      board->SetHead(true);
    } else if (notify->event & DsmEventBit::kYawn) {
      board->SetYawn(true);
    }
  }
  board->PoseYaw.store(notify->yaw);
  board->PosePitch.store(notify->pitch);
  board->PoseRawYaw.store(notify->rawYaw);
  board->PoseRawPitch.store(notify->rawPitch);
  board->SetPfidRaw(notify->face);
}

void DsmManager::NotifyPsrResult(const DsmNotify* notify) {
  SharedData* board = Board();
  if (board == nullptr) return;
  board->SetPsr(notify->psr);
  if (mParam.gating && (notify->psr.word[0] & DsmPsrBit::kPhone)) board->SetPhone(true);
}

// Only kind 4 events go further, which is the kind DsmNotifyBuilder::Identify sets when the
// face-ID state or the identifier changes. The stored PFID event is reset to 0 once the result is
// recorded.
void DsmManager::faceIDCompare(const DsmNotify* notify) {
  if (notify->faceIdEvent.kind != 4) return;
  SharedData* board = Board();
  if (board == nullptr) return;
  board->SetResultFaceID(static_cast<unsigned>(notify->faceIdState));
  board->SetPfid(0);
  DsmServiceResult event = notify->faceIdEvent;
  HandResult(&event);
}
