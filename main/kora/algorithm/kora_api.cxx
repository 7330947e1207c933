/*
 * Adapts an IDsmIPC client into a callback-based API for a detection algorithm. Construction
 * starts the client and registers the instance in g_Inst; the static callbacks handed to the
 * client reach the instance only through that pointer. API_KORA_Init must run first. It derives
 * durations and limits from sensitivity levels, sends the camera and detection parameters,
 * initialises and creates the algorithm, and only then marks the object initialised. From then on
 * API_KORA_SetFrame submits images with feature flags chosen by the operation mode. Result and
 * set-up replies come back as raw words, which are turned into DsmNotify or DsmSetupNotify and
 * passed to ICallback.
 */
#include "main/kora/algorithm/kora_api.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"

// Only the first instance constructed is registered here, and only that instance clears it again.
std::atomic<koraAPI*> koraAPI::g_Inst{nullptr};
// API_KORA_SetFrame reaches the client through this pointer rather than through mClient.
std::atomic<IDsmIPC*> gIPCHandler{nullptr};

namespace {
// Pause after the algorithm thread is set or cleared, before the stop flag changes.
constexpr std::chrono::milliseconds kSettlePause{100};
// Frame failures tolerated before the algorithm's error is reported.
constexpr int kFrameFailureReport = 4;

// The camera optics the algorithm is given, by camera identifier.
struct Optics {
  uint32_t cameraId;
  const char* message;
  // efl goes to IPC_VX_SetCamera_LensEFL, downscale to SensorDownscale, and pixelX and pixelY to
  // SensorUnitPixelSize.
  double efl;
  double downscale;
  double pixelX;
  double pixelY;
};
// Searched in order, and the first matching identifier wins. An entry with a null message is
// applied without a log line.
constexpr Optics kOptics[] = {
    {0x10020202, "CAM_ID_KORA7SE", 5.0, 2.0, 3.75, 3.75},
    {0x10030302, nullptr, 5.0, 2.25, 2.9, 2.9},
    {0x10040302, "CAM_ID_ORBEX", 4.31, 1.5, 2.9, 2.9},
    {0x10050303, nullptr, 3.05, 1.0, 2.9, 2.9},
};
// Used for every identifier not in the table; its own cameraId is never compared.
constexpr Optics kDefaultOptics = {0, "KORA22 HD Cameara\b", 8.0, 1.0, 6.35, 7.4};

const Optics& OpticsOf(uint32_t cameraId) {
  for (const Optics& optics : kOptics) {
    if (optics.cameraId == cameraId) return optics;
  }
  return kDefaultOptics;
}

// A value by sensitivity level: 1, 3, any other.
int ByLevel(int level, int level1, int level3, int other) {
  // For example, ByLevel(2, 4000, 1500, 2500) gives 2500, and levels 0 or 4 give it too.
  return level == 1 ? level1 : level == 3 ? level3 : other;
}

// Reads the little-endian word at byte offset 4 * index; index 1028 starts at byte 4112.
uint32_t Word(const uint8_t* setup, int index) { return bytecodec::GetLe32(setup + 4 * index); }

// Face-record words taken from the set-up reply (S[1028..1035]).
constexpr int kSetupFaceWords[8] = {1, 3, 4, 5, 9, 10, 11, 12};
// Reply word 1028 + i goes to face.word[kSetupFaceWords[i]]. For example, word 1030 fills
// face.word[4], and face words not in the list stay zero.
constexpr int kSetupFaceFirst = 1028;
// The captured face's feature blocks in the set-up reply.
constexpr size_t kSetupFeature1 = 16;
// These are byte offsets for memcpy, not word indices as used with Word.
constexpr size_t kSetupFeature2 = 2064;
// Written to faceId.type only when the reply flags report a captured face.
constexpr uint16_t kCaptureMarker = 3;
}  // namespace

koraAPI::koraAPI(ICallback* callback, const Clock& clock, const IDsmIPC::Timing& timing)
    : mCallback(callback), mClient(new IDsmIPC(timing)), mBuilder(clock) {
  // Stored unconditionally, unlike g_Inst, so the newest client is the one SetFrame uses.
  gIPCHandler.store(mClient.get());
  // Link loss is passed straight to the callback, if one was given.
  mClient->SetLinkLostHandler([this] {
    if (mCallback != nullptr) mCallback->OnLinkLost();
  });
  mClient->start();
  koraAPI* expected = nullptr;
  g_Inst.compare_exchange_strong(expected, this);
}

koraAPI::~koraAPI() {
  koraAPI* self = this;
  // The instance is unregistered first, then the client is stopped, then the global client pointer
  // is cleared and the client freed.
  g_Inst.compare_exchange_strong(self, nullptr);
  mClient->stop();
  IDsmIPC* client = mClient.get();
  gIPCHandler.compare_exchange_strong(client, nullptr);
  mClient.reset();
}

// --- Calibration rectangles ----------------------------------------------------

void koraAPI::API_KORA_GetCalibInRect(_param_rect* rect, float sx, float sy) {
  // A null rect is ignored. Sizes are scaled from fixed plane coordinates; for example, sx = sy =
  // 0.5 gives {125, 60, 100, 105}.
  if (rect == nullptr) return;
  rect->x = static_cast<int>(250 * sx);
  rect->y = static_cast<int>(120 * sy);
  rect->width = static_cast<int>(200 * sx);
  rect->height = static_cast<int>(210 * sy);
}

void koraAPI::API_KORA_GetCalibOutRect(_param_rect* rect, float sx, float sy) {
  if (rect == nullptr) return;
  const int type = mOuterBoxType.load();
  // Box type 0 puts the top at 10, type 2 at 150, and any other type at 75. With sx = sy = 1 and
  // type 2, the result is {100, 150, 520, 280}.
  const int top = type == API_KORA_OUTER_BOX_0 ? 10 : type == API_KORA_OUTER_BOX_2 ? 150 : 75;
  rect->x = static_cast<int>(100 * sx);
  rect->y = static_cast<int>(top * sy);
  rect->width = static_cast<int>(520 * sx);
  rect->height = static_cast<int>(280 * sy);
}

_param_rect koraAPI::OuterRect() const {
  _param_rect rect;
  // The getter is non-const but only reads mOuterBoxType. The scale is algorithm size over plane
  // size, so an algorithm width equal to kPlaneWidth gives sx = 1.
  const_cast<koraAPI*>(this)->API_KORA_GetCalibOutRect(&rect, mAlgorithmWidth / kPlaneWidth,
                                                       mAlgorithmHeight / kPlaneHeight);
  return rect;
}

void koraAPI::API_KORA_SetCalibOuterBoxType(API_KORA_OUTER_BOX_TYPE type) {
  // The type is stored before OuterRect runs so the rect uses it, and the new face rect is sent to
  // the algorithm at once.
  mOuterBoxType.store(type);
  const _param_rect rect = OuterRect();
  mClient->IPC_VX_SetSetupCamera_FaceRect(rect.x, rect.y, rect.width, rect.height);
}

// --- Initialisation --------------------------------------------------------------

void koraAPI::DeriveLevels(_DsmInitParam* param) {
  // Writes durations and limits back into param and into members. It must run before
  // SendParameters, which sends them, including mGlanceDuration.
  DsmGroupParam* group = param->group;
  const int distraction = group[_DsmInitParam::kDistraction].sensitivity;
  const int headDown = group[_DsmInitParam::kHeadDown].sensitivity;

  // For example, drowsiness sensitivity 1 gives 4000, 3 gives 1500, and any other level gives
  // 2500.
  group[_DsmInitParam::kDrowsiness].duration =
      ByLevel(group[_DsmInitParam::kDrowsiness].sensitivity, 4000, 1500, 2500);
  group[_DsmInitParam::kDistraction].duration = ByLevel(distraction, 5000, 3000, 4000);
  param->distractionYawRight = ByLevel(distraction, 35, 25, 30);
  param->distractionYawLeft = param->distractionYawRight;
  param->distractionPitchDown = ByLevel(distraction, 25, 15, 20);
  mDistractionLevel2Limit = ByLevel(distraction, 12000, 8000, 10000);
  // An enable of 2 adds the upward-glance check.
  if (group[_DsmInitParam::kDistraction].enable == 2) {
    param->distractionPitchUp = ByLevel(distraction, 25, 15, 20);
    mGlanceDuration = ByLevel(distraction, 8000, 3000, 5000);
  } else {
    // Without the upward-glance check, the upward pitch limit is set to 90 and the glance duration
    // to 0.
    param->distractionPitchUp = 90;
    mGlanceDuration = 0;
  }
  const int headDownDuration = ByLevel(headDown, 5000, 3000, 4000);
  group[_DsmInitParam::kHeadDown].duration = headDownDuration;
  param->headDownLimit = ByLevel(headDown, 40, 30, 35);
  // At level 3 the limit follows the head-down duration: 3000 + 5000 = 8000. Levels 1 and other
  // give fixed values.
  mHeadDownLevel2Limit = ByLevel(headDown, 12000, headDownDuration + 5000, 10000);
  group[_DsmInitParam::kYawn].duration = ByLevel(group[_DsmInitParam::kYawn].sensitivity, 3000, 1000, 2000);
  group[_DsmInitParam::kPhone].duration = ByLevel(group[_DsmInitParam::kPhone].sensitivity, 4000, 2000, 3000);
  group[_DsmInitParam::kSmoking].duration = ByLevel(group[_DsmInitParam::kSmoking].sensitivity, 4000, 2000, 3000);
}

void koraAPI::SendParameters(const _DsmInitParam& param) {
  IDsmIPC& ipc = *mClient;
  // An unknown camera identifier falls back to kDefaultOptics.
  const Optics& optics = OpticsOf(param.cameraId);
  if (optics.message != nullptr) DeviceDebug::Print(DeviceDebug::White, "%s%s\n", optics.message, "");
  ipc.IPC_VX_SetCamera_ID(param.cameraId);
  ipc.IPC_VX_SetCamera_SensorUnitPixelSize(optics.pixelX, optics.pixelY);
  ipc.IPC_VX_SetCamera_SensorDownscale(optics.downscale);
  ipc.IPC_VX_SetCamera_LensEFL(optics.efl);
  ipc.IPC_VX_SetCamera_InputImageFormat(param.inputImageFormat);
  ipc.IPC_VX_SetCamera_ImageFPS(param.cameraFps, param.algorithmFps);
  ipc.IPC_VX_SetCamera_CameraImageSize(param.cameraWidth, param.cameraHeight);
  ipc.IPC_VX_SetCamera_InputImageSize(static_cast<int>(mAlgorithmWidth), static_cast<int>(mAlgorithmHeight));
  ipc.IPC_VX_SetVehicle_WhichSideDriverSeat(param.driverSeatSide);

  // Fixed limits use ±30 pitch, ±45 yaw and ±10 roll with the caller's initial pose. Otherwise the
  // caller's limits are used and the initial pitch and yaw are sent as 0.
  if (param.fixedSetupLimits) {
    ipc.IPC_VX_SetSetupCamera_PitchLimit(-30, 30);
    ipc.IPC_VX_SetSetupCamera_YawLimit(-45, 45);
    ipc.IPC_VX_SetSetupCamera_RollLimit(-10, 10);
    ipc.IPC_VX_SetStandard_Pitch(param.standardPitch);
    ipc.IPC_VX_SetStandard_Yaw(param.standardYaw);
    ipc.IPC_VX_SetInitial_Pitch(param.initialPitch);
    ipc.IPC_VX_SetInitial_Yaw(param.initialYaw);
  } else {
    ipc.IPC_VX_SetSetupCamera_PitchLimit(param.setupPitchMin, param.setupPitchMax);
    ipc.IPC_VX_SetSetupCamera_YawLimit(param.setupYawMin, param.setupYawMax);
    ipc.IPC_VX_SetSetupCamera_RollLimit(param.setupRollMin, param.setupRollMax);
    ipc.IPC_VX_SetStandard_Pitch(param.standardPitch);
    ipc.IPC_VX_SetStandard_Yaw(param.standardYaw);
    ipc.IPC_VX_SetInitial_Pitch(0);
    ipc.IPC_VX_SetInitial_Yaw(0);
  }

  ipc.IPC_VX_SetNormalModeCalibrationRange(20, 20);
  const _param_rect& setupRect = param.setupFaceRect;
  // API_KORA_Init has already replaced both face rects in param with the outer calibration rect.
  ipc.IPC_VX_SetSetupCamera_FaceRect(setupRect.x, setupRect.y, setupRect.width, setupRect.height);
  ipc.IPC_VX_SetSetupFaceID_PitchLimit(param.faceIdPitchMin, param.faceIdPitchMax);
  ipc.IPC_VX_SetSetupFaceID_YawLimit(param.faceIdYawMin, param.faceIdYawMax);
  ipc.IPC_VX_SetSetupFaceID_RollLimit(param.faceIdRollMin, param.faceIdRollMax);
  const _param_rect& faceIdRect = param.faceIdFaceRect;
  ipc.IPC_VX_SetSetupFaceID_FaceRect(faceIdRect.x, faceIdRect.y, faceIdRect.width, faceIdRect.height);

  const DsmGroupParam* group = param.group;
  ipc.IPC_VX_SetDrowsiness_ActiveSpeed(group[_DsmInitParam::kDrowsiness].activeSpeed);
  ipc.IPC_VX_SetDrowsiness_Duration(group[_DsmInitParam::kDrowsiness].duration);
  ipc.IPC_VX_SetDistraction_ActiveSpeed(group[_DsmInitParam::kDistraction].activeSpeed);
  ipc.IPC_VX_SetDistraction_Duration(group[_DsmInitParam::kDistraction].duration);
  ipc.IPC_VX_SetDistraction_PitchLimitUp(param.distractionPitchUp);
  ipc.IPC_VX_SetDistraction_PitchLimitDown(param.distractionPitchDown);
  ipc.IPC_VX_SetDistraction_YawLimitLeft(param.distractionYawLeft);
  ipc.IPC_VX_SetDistraction_YawLimitRight(param.distractionYawRight);
  ipc.IPC_VX_SetGlance2Side_Duration(mGlanceDuration);
  // Head-down settings are sent only when that group is enabled, so a disabled group keeps
  // whatever the algorithm already holds.
  if (group[_DsmInitParam::kHeadDown].enable) {
    ipc.IPC_VX_SetHeaddown_ActiveSpeed(group[_DsmInitParam::kHeadDown].activeSpeed);
    ipc.IPC_VX_SetHeaddown_Duration(group[_DsmInitParam::kHeadDown].duration);
    ipc.IPC_VX_SetHeaddown_Limit(param.headDownLimit);
  }
  ipc.IPC_VX_SetYawn_ActiveSpeed(group[_DsmInitParam::kYawn].activeSpeed);
  ipc.IPC_VX_SetYawn_Duration(group[_DsmInitParam::kYawn].duration);
  ipc.IPC_VX_SetPhone_ActiveSpeed(group[_DsmInitParam::kPhone].activeSpeed);
  ipc.IPC_VX_SetPhone_Duration(group[_DsmInitParam::kPhone].duration);
  ipc.IPC_VX_SetSmoke_ActiveSpeed(group[_DsmInitParam::kSmoking].activeSpeed);
  ipc.IPC_VX_SetSmoke_Duration(group[_DsmInitParam::kSmoking].duration);
  ipc.IPC_VX_SetSeatbelt_ActiveSpeed(group[_DsmInitParam::kSeatbelt].activeSpeed);
  ipc.IPC_VX_SetSeatbelt_Duration(group[_DsmInitParam::kSeatbelt].duration);
  ipc.IPC_VX_SetCamera_MirrorMode(0);
}

void koraAPI::API_KORA_Init(const char* romPath, int models, _DsmInitParam* param, unsigned maskA,
                            unsigned maskB) {
  // A second call, or a null param, does nothing.
  if (IsInitialized() || param == nullptr) return;
  IDsmIPC& ipc = *mClient;

  DeviceDebug::Print(DeviceDebug::White, "DSM Algorithm VERSION : %s\n%s", ipc.IPC_VX_GetVersion(), "");
  ipc.IPC_VX_SetPath_Dictionary(romPath);

  mFaceIdData = param->faceIdData;
  // A negative size is stored as 0, so On_DsmReqFaceID copies nothing.
  mFaceIdSize = param->faceIdDataSize > 0 ? static_cast<size_t>(param->faceIdDataSize) : 0;
  // The static callbacks find this instance through g_Inst.
  ipc.IPC_VX_SetCallback_RequestFaceIDs(&koraAPI::API_KORA_CB_DsmReqFaceID,
                                        static_cast<unsigned>(param->faceIdDataSize));
  ipc.IPC_VX_SetCallback_NotifyResultSetup(&koraAPI::API_KORA_CB_SetupNotify);
  ipc.IPC_VX_SetCallback_NotifyResultDSM(&koraAPI::API_KORA_CB_DsmNotify);

  // Kept for On_DsmNotify, which passes these to the result builder.
  mGating = param->gating != 0;
  mStandardYaw = param->standardYaw;
  mStandardPitch = param->standardPitch;

  mAlgorithmWidth = static_cast<float>(param->algorithmWidth);
  mAlgorithmHeight = static_cast<float>(param->algorithmHeight);
  DeviceDebug::Print(DeviceDebug::White, "mAlgWitdh : %lf mAlgHeight : %lf\n%s", static_cast<double>(mAlgorithmWidth),
                     static_cast<double>(mAlgorithmHeight), "");
  mOuterBoxType.store(param->outerBoxType);
  // Overwrites the caller's rects so both face rects sent are the outer calibration rect for the
  // chosen box type.
  param->setupFaceRect = OuterRect();
  param->faceIdFaceRect = OuterRect();

  // The enable values are copied before DeriveLevels so FrameFlags can read them without param.
  for (int i = 0; i < _DsmInitParam::kGroups; ++i) mEnable[i] = param->group[i].enable;
  DeriveLevels(param);
  SendParameters(*param);

  const int initialized = ipc.IPC_VX_Initialize(maskA, maskB, static_cast<unsigned>(models),
                                                static_cast<unsigned>(param->faceIdDataSize));
  // On failure the object is never marked initialised, so API_KORA_SetFrame keeps dropping frames.
  // The error code and data come from the client's last reply.
  if (initialized <= 0) {
    DeviceDebug::Print(DeviceDebug::Red, "IPC_VX_Initialize ERROR %d CODE %X DATA %X\n%s", initialized,
                       ipc.IPC_VX_GetLastErrorCode(), ipc.IPC_VX_GetLastErrorData(), "");
    return;
  }
  const int created = ipc.IPC_VX_Create();
  if (created <= 0) {
    DeviceDebug::Print(DeviceDebug::Red, "IPC_VX_Create ERROR %d CODE %X DATA %X\n%s", created,
                       ipc.IPC_VX_GetLastErrorCode(), ipc.IPC_VX_GetLastErrorData(), "");
    return;
  }
  // Test mode is switched on only after create succeeds.
  if (param->testMode) {
    ipc.IPC_VX_SetTestMode(1);
    ipc.IPC_VX_SetTestModeCalibrationRange(param->testRangeA, param->testRangeB);
  }
  // The algorithm thread starts before the object is marked initialised. Frames are accepted only
  // after the pause, once mStopped becomes 0.
  ipc.IPC_VX_ThreadSet();
  mInitialized.store(1);
  std::this_thread::sleep_for(kSettlePause);
  mStopped.store(0);
}

void koraAPI::API_KORA_DeInit() {
  if (!IsInitialized()) return;
  // Stopping first makes API_KORA_SetFrame return before the algorithm thread is cleared.
  mStopped.store(1);
  mClient->IPC_VX_ThreadClear();
  std::this_thread::sleep_for(kSettlePause);
  mInitialized.store(0);
}

// --- Frames and modes ------------------------------------------------------------

uint32_t koraAPI::FrameFlags() const {
  const int mode = mMode.load();
  // Set-up and capture modes send only their own bit, whatever groups are enabled.
  if (mode == DSM_OPERATION_CAMERA_SETUP) return DsmFeatureBit::kCameraSetup;
  if (mode == DSM_OPERATION_FACEID_CAPTURE) return DsmFeatureBit::kFaceCapture;
  // The order must match the group indices, drowsiness through seatbelt, because bit i is set when
  // mEnable[i] is set.
  static constexpr uint32_t kGroupBits[_DsmInitParam::kGroups] = {
      DsmFeatureBit::kDrowsiness, DsmFeatureBit::kDistraction, DsmFeatureBit::kHeadDown, DsmFeatureBit::kYawn,
      DsmFeatureBit::kPhone,      DsmFeatureBit::kSmoking,     DsmFeatureBit::kSeatbelt};
  uint32_t flags = DsmFeatureBit::kDetectBase;
  for (int i = 0; i < _DsmInitParam::kGroups; ++i) {
    if (mEnable[i]) flags |= kGroupBits[i];
  }
  return flags;
}

void koraAPI::API_KORA_SetFrame(void* image, int vehicleWord, unsigned long frameNumber) {
  // Frames are ignored until initialisation completes and after API_KORA_DeInit.
  if (mInitialized.load() != 1 || mStopped.load() != 0) return;
  const uint32_t flags = FrameFlags();
  IDsmIPC* ipc = gIPCHandler.load();
  if (ipc == nullptr) {
    DeviceDebug::Print(DeviceDebug::Red, "gIPCHandler is NULL #2%s\n", "");
    return;
  }
  // The vehicle word is sent before each image.
  ipc->IPC_VX_SetVehicle_CANData(static_cast<unsigned>(vehicleWord));
  const int result = ipc->IPC_VX_SetInputImage(static_cast<const uint8_t*>(image), static_cast<int>(frameNumber), flags);
  if (result > 0) {
    // Success ends a frame outage, and the recovery is logged once.
    if (mFrameOutage.Ended() > 0) {
      DeviceDebug::Print(DeviceDebug::White, "input images reach the algorithm again%s\n", "");
    }
  } else if (ipc->LinkDown()) {
    // The link's own outage counts every request that fails while it is
    // down; asking the algorithm for its error would be one more.
  } else if (++mFrameFailures > kFrameFailureReport) {
    // Said once per outage: the algorithm refuses or does not answer, every
    // frame fails.
    if (mFrameOutage.Failed()) {
      // Failures 1 to 4 pass silently; the fifth exceeds kFrameFailureReport, is reported if
      // Failed() starts an outage, and the count restarts at 0.
      DeviceDebug::Print(DeviceDebug::Red, "input img faild [%d]\n%s", mFrameFailures, "");
      DeviceDebug::Print(DeviceDebug::Red, "LAST ERROR CODE %X DATA %X\n%s", ipc->IPC_VX_GetLastErrorCode(),
                         ipc->IPC_VX_GetLastErrorData(), "");
    }
    mFrameFailures = 0;
  }
  const int mode = mMode.load();
  // A mode change is seen on the first frame after it. Entering capture mode requests the face
  // feature here, as API_KORA_SetOperationMode also does at the switch.
  if (mode != mFramePreviousMode) {
    mFramePreviousMode = mode;
    if (mode == DSM_OPERATION_FACEID_CAPTURE) ipc->IPC_VX_SetSetupFaceID_RequestFeature();
  }
}

int koraAPI::API_KORA_SetOperationMode(DSM_OPERATION_MODE mode) {
  // Returns 0 when the mode is unchanged, otherwise the new mode's value.
  const int previous = mMode.exchange(mode);
  if (previous == mode) return 0;
  if (mode == DSM_OPERATION_FACEID_CAPTURE) mClient->IPC_VX_SetSetupFaceID_RequestFeature();
  return mode;
}

void koraAPI::API_KORA_UpdateDetectSpeed(int drowsiness, int distraction, int headDown, int yawn, int phone,
                                         int smoking, int seatbelt, int testMode, int rangeA, int rangeB) {
  IDsmIPC& ipc = *mClient;
  // Every speed is sent whatever the group enables, unlike API_KORA_Init, which skips head-down
  // when disabled.
  ipc.IPC_VX_SetDrowsiness_ActiveSpeed(drowsiness);
  ipc.IPC_VX_SetDistraction_ActiveSpeed(distraction);
  ipc.IPC_VX_SetHeaddown_ActiveSpeed(headDown);
  ipc.IPC_VX_SetYawn_ActiveSpeed(yawn);
  ipc.IPC_VX_SetPhone_ActiveSpeed(phone);
  ipc.IPC_VX_SetSmoke_ActiveSpeed(smoking);
  ipc.IPC_VX_SetSeatbelt_ActiveSpeed(seatbelt);
  ipc.IPC_VX_SetTestMode(testMode);
  ipc.IPC_VX_SetTestModeCalibrationRange(rangeA, rangeB);
}

void* koraAPI::API_KORA_GetSnapshot(eKoraSnapshot mask) { return mClient->IPC_VX_GetSnapshot(mask); }

const int32_t* koraAPI::GetFacePartsPoints() { return mClient->IPC_VX_GetFacePartsPoints(); }

// --- Results -----------------------------------------------------------------

void koraAPI::API_KORA_CB_DsmNotify() {
  // Each static callback does nothing when no instance is registered; the face-ID request then
  // returns 0.
  if (koraAPI* api = g_Inst.load()) api->On_DsmNotify();
}

void koraAPI::API_KORA_CB_SetupNotify() {
  if (koraAPI* api = g_Inst.load()) api->On_SetupNotify();
}

int koraAPI::API_KORA_CB_DsmReqFaceID(void* destination) {
  if (koraAPI* api = g_Inst.load()) return api->On_DsmReqFaceID(destination);
  return 0;
}

void koraAPI::On_DsmNotify() {
  // Without a callback, the result is not even fetched.
  if (mCallback == nullptr) return;
  DsmNotify notify;
  const int32_t* result = mClient->IPC_VX_GetResultDSM();
  if (result == nullptr) {
    DeviceDebug::Print(DeviceDebug::Red, "pResult : is NULL%s\n", "");
    // A missing result is still delivered, as an all-zero notification.
    std::memset(&notify, 0, sizeof(notify));
  } else {
    int32_t raw[DsmNotify::kResultWords];
    // A fixed count of DsmNotify::kResultWords words is copied out before the builder runs,
    // together with the settings saved at init.
    std::memcpy(raw, result, sizeof(raw));
    const int32_t* faceParts = mClient->IPC_VX_GetFacePartsPoints();
    DsmNotifyBuilder::Settings settings;
    settings.gating = mGating;
    settings.standardYaw = mStandardYaw;
    settings.standardPitch = mStandardPitch;
    settings.distractionLevel2Limit = mDistractionLevel2Limit;
    settings.headDownLevel2Limit = mHeadDownLevel2Limit;
    notify = mBuilder.Build(raw, faceParts, mMode.load(), settings);
  }
  mCallback->CallbackFunction(API_KORA_CB_RESULT, &notify);
}

void koraAPI::BuildSetupNotify(const uint8_t* setup, int mode, DsmSetupNotify* out) {
  // Zeroed first, so a null reply yields an all-zero notification and fields not set below stay
  // zero.
  std::memset(out, 0, sizeof(*out));
  if (setup == nullptr) return;
  const uint32_t flags = Word(setup, 0);
  out->flags = flags;
  out->mode = mode;
  for (int i = 0; i < 8; ++i) {
    out->face.word[kSetupFaceWords[i]] = static_cast<int32_t>(Word(setup, kSetupFaceFirst + i));
  }
  if (mode == DSM_OPERATION_FACEID_CAPTURE) {
    // In capture mode only a captured face fills the feature blocks and result. Either way, the
    // camera set-up fields are left zero.
    if (flags & kDsmSetupFaceCaptured) {
      out->faceId.type = kCaptureMarker;
      std::memcpy(out->faceId.feature1, setup + kSetupFeature1, sizeof(out->faceId.feature1));
      std::memcpy(out->faceId.feature2, setup + kSetupFeature2, sizeof(out->faceId.feature2));
      out->faceIdResult = 1;
      out->service = {3, 0, 0, 0};
    }
    return;
  }
  int code = 0;
  // Each clear flag group adds its value. For example, flags 0x90 clear 0x60 only, giving code 1;
  // flags 1 clear all three, giving code 7.
  if ((flags & 0x60) == 0) code += 1;
  if ((flags & 0x80) == 0) code += 2;
  if ((flags & 0x10) == 0) code += 4;
  out->service = {2, 0, code, 0};
  TagCamSetupResult& camSetup = out->camSetup;
  // Only flags exactly 1 set the pose and add 8, so code 7 becomes 15, with yaw from word 2 and
  // pitch from word 1.
  if (flags == 1) {
    // The algorithm confirmed the set-up: its pose becomes the reference.
    camSetup.code = code + 8;
    camSetup.faceDetected = 1;
    camSetup.mouthDetected = 1;
    camSetup.yaw = static_cast<int32_t>(Word(setup, 2));
    camSetup.pitch = static_cast<int32_t>(Word(setup, 1));
  } else {
    camSetup.code = code;
  }
  camSetup.mouthRatio = 0;
  // The initial pose copies the pose, which stays zero unless flags is 1.
  camSetup.initYaw = camSetup.yaw;
  camSetup.initPitch = camSetup.pitch;
  out->event = 0;
  out->psr.word[0] = DsmPsrBit::kNothing;
}

void koraAPI::On_SetupNotify() {
  // Serialises set-up notifications so two replies are not built and delivered at the same time.
  std::lock_guard<std::mutex> lock(mSetupMutex);
  if (mCallback == nullptr) return;
  DsmSetupNotify notify;
  BuildSetupNotify(mClient->IPC_VX_GetResultSetup(), mMode.load(), &notify);
  mCallback->CallbackFunction(API_KORA_CB_SETUP, &notify);
}

int koraAPI::On_DsmReqFaceID(void* destination) {
  std::lock_guard<std::mutex> lock(mFaceIdMutex);
  if (mCallback == nullptr) return 0;
  // Copies mFaceIdSize bytes from the data given at init, so the destination must hold that many.
  if (destination != nullptr && mFaceIdData != nullptr && mFaceIdSize > 0) {
    std::memcpy(destination, mFaceIdData, mFaceIdSize);
  }
  mCallback->CallbackFunction(API_KORA_CB_FACEID, nullptr);
  // Returns 0 whether or not anything was copied.
  return 0;
}
