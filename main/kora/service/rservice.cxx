/*
 * Runs the device's service state machine on its own thread. Each pass runs under mLock, either
 * when the pass interval runs out or when another thread calls Wake, and moves between the
 * diagnosis, normal, SD-update and reboot states. A pass picks the DSM operation mode and
 * publishes it to the shared board and the DSM manager. Other threads feed it through setters for
 * device events, buttons, DSM results, mode requests and diagnosis bits; these store atomics, a
 * one-slot button record under its own shared mutex, or fields under mLock, and then wake the
 * thread. Except in the reboot state, each pass ends by letting the notify manager process the
 * mode and diagnosis word, applying any requested mode and restarting the stream when the phone
 * connection changes.
 */
#include "main/kora/service/rservice.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <cstdio>
#include <cstring>

#include "dbus/cdbus.h"
#include "dbus/clisten_message_list.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/data_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/algorithm/dsm_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/warning/notify_manager.h"
#include "main/kora/warning/notify_sound_manager.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/service/service_dbus.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/shutdown.h"
#include "main/kora/base/singleton.h"
#include "main/kora/device/sys_update.h"
#include "main/kora/base/text_copy.h"

namespace {

constexpr char kClassName[] = "RService";
constexpr char kSourceName[] = "rservice";

// In mRequestedMode it means nothing is pending; passed to ProcessDSMOpMode it means "let
// ModeSelect choose".
constexpr int kNoRequest = -1;
// For this serial model, Run plays the start-up sound only when powerOnSoundEn is set.
constexpr int kHeadDownModel = 37;
// The FMSFormat value under which absence uses absence_working_speed (speed >= setting) instead of
// kAbsenceSpeed (speed > 3).
constexpr int kVidoriFormat = 7;
// The board's service operation mode under which a ready SD card goes to the camera file path
// instead of a record init.
constexpr int kReplayMode = 8;
// The set-up code's value for a good set-up.
constexpr int32_t kSetupGood = 8;
// At or below this speed, absence is cleared rather than raised, unless test mode is on.
constexpr unsigned kAbsenceSpeed = 3;
// A detect-speed setting below this makes DetectSpeed always false.
constexpr int kMinDetectSpeed = 3;
// Seconds of the SD sound before the reboot that follows a pulled card.
constexpr int kSdSoundSeconds = 7;
// When the store holds this many faces or more, the first-added face is deleted before a capture
// is added.
constexpr int kMaxFaces = 200;
// The line the button report has always named.
constexpr int kButtonLine = 1189;
// With 4 attempts and 100 ms between them, D-Bus start-up waits at most 300 ms.
constexpr int kDbusAttempts = 4;
constexpr std::chrono::milliseconds kDbusRetry{100};
constexpr std::chrono::milliseconds kSetupSettle{100};
constexpr std::chrono::seconds kRebootPause{1};

// Names on the board for the face-compare results, in 20-byte fields.
constexpr char kNotListed[] = "Not listed";
constexpr char kDriverAbsence[] = "Driver Absence";
constexpr char kChecking[] = "Checking";

// May return null; every caller here checks before use.
SharedData* Board() { return Singleton<SharedManager>::Instance()->GetMemory(); }

// True only when every bit of kInitialStoredBits is set. CalibrationSetup and SwapDetectSetupMode
// set these bits, and SwapDetectSetupMode clears them.
bool InitialSetupStored() {
  const uint32_t magic = ConfigManager::Instance()->GetCalibGaze()->MAGIC;
  return (magic & calib_gaze::kInitialStoredBits) == calib_gaze::kInitialStoredBits;
}

// A text as the board's 20-byte name field: zero-padded, and only as many
// bytes read as the text (or `size`) has.
void SetBoardName(SharedData* board, const char* text, size_t size, bool match) {
  unsigned char name[SharedData::kNameSize] = {};
  // The copy is bounded by the smaller of `size` and 20, so kNotListed copies its 10 characters
  // and the rest stays zero.
  std::memcpy(name, text, strnlen(text, std::min(size, sizeof(name))));
  board->SetCurrentFaceName(name, static_cast<int>(sizeof(name)));
  // Only matched results (a listed face or "Not listed") also set the match name.
  if (match) board->SetCurrentFaceMatchName(name, static_cast<int>(sizeof(name)));
}

}  // namespace

// OnCreate runs here, so construction registers the D-Bus handlers and may sleep through the D-Bus
// retries.
RService::RService(const Clock& clock, NotifyManager* notify)
    : mTimeReference(clock.SteadyNow()),
      mButtonLock(new boost::shared_mutex()),
      mLock(""),
      mClock(clock),
      mNotify(notify),
      mSdRebootTicker(clock) {
  OnCreate();
}

// OnDestroy runs after both stop calls because SD-update passes use mUpdater, which it releases.
RService::~RService() {
  ThreadStop();
  StopUntilExit();
  OnDestroy();
}

int RService::OnCreate() {
  SetClassname(kClassName);
  mUpdater = std::make_unique<SysUpdate>();
  // Read once here, so Run's start-up sound check uses the model from construction.
  mSerialModel = ConfigManager::Instance()->SerialModel();
  std::memset(mFaceName, 0, sizeof(mFaceName));
  FetchDbus();
  return 0;
}

void RService::OnDestroy() { mUpdater.reset(); }

void RService::FetchDbus() {
  // The handlers are registered before Init, so they stay registered even when every Init attempt
  // fails.
  CListenMessageList::Instance().AddMsgType(false, "kora7.method.get", "read", DbusGetMethod);
  CListenMessageList::Instance().AddMsgType(false, "kora7.method.action", "action", DbusActionMethod);
  for (int attempt = 0;; ++attempt) {
    if (CDBus::Init()) break;
    // Trace: attempts 0, 1 and 2 fail and sleep; attempt 3 fails and returns, so Init is called 4
    // times and ReceiveMessage is skipped.
    if (attempt + 1 >= kDbusAttempts) return;  // the service runs without D-Bus
    mClock.SleepFor(kDbusRetry);
  }
  CDBus::ReceiveMessage("kora7.method.servicemgr");
}

void RService::ThreadStop() {
  DeviceThread::ThreadStop();
  // A pass may hold the lock for long (a reboot request never returns): the
  // stop flag is set already and the next wait sees it.
  std::unique_lock<ServiceLock> lock(mLock, std::try_to_lock);
  if (lock.owns_lock()) mWakePending = true;
  // Notified even without the lock: a waiting Run rechecks its predicate and IsStopping is already
  // true.
  mWake.notify_all();
}

// Prefers the injected manager; the Peek fallback can be null, so every caller checks the result.
NotifyManager* RService::Notify() const { return mNotify != nullptr ? mNotify : NotifyManager::Peek(); }

void RService::Wake() {
  {
    std::lock_guard<ServiceLock> lock(mLock);
    // Set under mLock so Run cannot miss it between testing its predicate and starting to wait. A
    // Wake during a pass blocks here until the pass ends, and the next wait then returns at once.
    mWakePending = true;
  }
  mWake.notify_all();
}

void RService::Run() {
  if (mSerialModel != kHeadDownModel || ConfigManager::Instance()->GetCalibConf()->Miscellaneous.powerOnSoundEn) {
    NotifySound(KORA_NOTIFY_STARTUP);
  }
  std::unique_lock<ServiceLock> lock(mLock);
  mNextState = SERVICE_STATE_DIAGNOSIS;
  for (;;) {
    // Measured with std::chrono::steady_clock, not mClock, so an injected clock does not change
    // the pass interval.
    const auto deadline = std::chrono::steady_clock::now() + kPassInterval;
    mWake.wait_until(lock, deadline, [this] { return mWakePending || IsStopping(); });
    // Cleared before the pass, so wakes that queued during the previous pass lead to one pass, not
    // several.
    mWakePending = false;
    if (IsStopping()) return;
    Pass();
  }
}

void RService::ServicePass() {
  std::lock_guard<ServiceLock> lock(mLock);
  // Turns a state of 0 into diagnosis, the state Run starts from, so a pass called before Run has
  // a state to act on.
  if (mNextState == SERVICE_STATE(0)) mNextState = SERVICE_STATE_DIAGNOSIS;
  Pass();
}

DSM_OPERATION_MODE RService::GetOperationMode() {
  std::lock_guard<ServiceLock> lock(mLock);
  // Like the other getters, this blocks while a pass holds mLock.
  return mOperationMode;
}

SERVICE_STATE RService::GetServiceState() {
  std::lock_guard<ServiceLock> lock(mLock);
  return mNextState;
}

int RService::GetSetupState() {
  std::lock_guard<ServiceLock> lock(mLock);
  return mSetupState;
}

void RService::Pass() {
  SharedData* board = Board();
  if (board == nullptr) return;
  // Read once so the whole pass sees one value; the notify call at the end reads it again.
  const uint32_t diagnosis = mDiagnosis.load();
  switch (mNextState) {
    case SERVICE_STATE_DIAGNOSIS:
      // While any diagnosis bit is set, the service stays here, re-picking the mode and handling
      // buttons, SD changes and a pending set-up each pass.
      if (diagnosis != 0) {
        mOperationMode = ModeSelect();
        board->SetOperationMode(mOperationMode);
        if (DsmManager* dsm = DsmManager::Peek()) dsm->SetOperationMode(mOperationMode);
        UpdateSaveFlag();
        ButtonEvent(true);
        CheckSDState();
        if (mSetupState != 0) CalibrationSetup();
      } else {
        mNextState = SERVICE_STATE_NORMAL;
      }
      // Written on every diagnosis pass, including the pass whose word of 0 moves the state to
      // normal.
      board->SetErrorCode(static_cast<int>(diagnosis));
      break;
    case SERVICE_STATE_SD_UPDATE:
      // Stays true, so a later normal pass sends the service back into the SD-update state.
      mUpdateMode = true;
      Neighbours::Get().NetworkManagerNetProcDown();
      Neighbours::Get().SysUpdateUpdateProcess(*mUpdater);
      DeviceDebug::Print(DeviceDebug::White, "REBOOT : FW UPDATE / CONFIG CAHNGE(SD)%s\n", "");
      mNextState = SERVICE_STATE_REBOOT;
      break;
    case SERVICE_STATE_NORMAL:
      // Checked in this order: diagnosis bits, then update mode, then SD. The mode is chosen and
      // buttons are read only when CheckSDState claims nothing this pass.
      if (diagnosis != 0) {
        mNextState = SERVICE_STATE_DIAGNOSIS;
      } else if (mUpdateMode) {
        mNextState = SERVICE_STATE_SD_UPDATE;
      } else if (CheckSDState() == 0) {
        ProcessDSMOpMode(kNoRequest);
        ButtonEvent(false);
      }
      break;
    case SERVICE_STATE_REBOOT:
      std::printf("SVC_REBOOT %d\n", static_cast<int>(SERVICE_STATE_REBOOT));
      std::fflush(stdout);
      // Returns before the shared tail, so this pass neither notifies nor applies a requested
      // mode.
      RequestReboot();
      return;
    default:
      break;
  }
  if (NotifyManager* notify = Notify()) notify->Process(mOperationMode, mDiagnosis.load());
  ReserveOPMode();
  CheckAppConnect();
}

void RService::UpdateSaveFlag() {
  SharedData* board = Board();
  const bool phone = board != nullptr && board->GetSmartPhoneConnected();
  // Saving is on with a phone connected or in any mode ordered at or after calibration.
  SaveImageManager::Instance()->SetSaveFlag(phone || mOperationMode >= DSM_OPERATION_CALIBRATION);
}

void RService::ReserveOPMode() {
  if (mRequestedMode == kNoRequest) return;
  // A capture request made from another mode arms mCapturePending, which keeps the mode in capture
  // until OnFaceCaptureResult clears it.
  if (mRequestedMode == DSM_OPERATION_FACEID_CAPTURE && mOperationMode != DSM_OPERATION_FACEID_CAPTURE) {
    mCapturePending.store(true);
  }
  mOperationMode = static_cast<DSM_OPERATION_MODE>(mRequestedMode);
  mRequestedMode = kNoRequest;
}

void RService::ProcessDSMOpMode(int mode) {
  mOperationMode = mode == kNoRequest ? ModeSelect() : static_cast<DSM_OPERATION_MODE>(mode);
  if (mSetupState != 0) CalibrationSetup();
  // Leaves capture once no capture is pending. ModeSelect keeps returning capture while in
  // capture, so this is the only way out: to detect when the app asked, to calibration otherwise.
  if (mOperationMode == DSM_OPERATION_FACEID_CAPTURE && !mCapturePending.load()) {
    mOperationMode = mCaptureFromApp ? DSM_OPERATION_DETECT : DSM_OPERATION_CALIBRATION;
    mCaptureFromApp = false;
  }
  UpdateAbsence();
  if (SharedData* board = Board()) board->SetOperationMode(mOperationMode);
  if (DsmManager* dsm = DsmManager::Peek()) dsm->SetOperationMode(mOperationMode);
  UpdateSaveFlag();
  mPreviousMode = mOperationMode;
}

DSM_OPERATION_MODE RService::ModeSelect() {
  if (mOperationMode == DSM_OPERATION_FACEID_CAPTURE) return DSM_OPERATION_FACEID_CAPTURE;
  SharedData* board = Board();
  ModeInputs in;
  in.usb = Neighbours::Get().NetworkManagerNetUSB();
  // A client counts as active only when the elapsed-time value is exactly 1.
  in.client = Neighbours::Get().DataManagerElapsedTimeFromLastReq() == 1;
  in.login = board != nullptr && board->GetCalibLogin();
  // Outside VSS the set-up always counts as complete.
  in.setupComplete = !ConfigManager::Instance()->IsVSS() || InitialSetupStored();
  in.setupPending = mSetupState != 0;
  in.current = mOperationMode;
  return SelectMode(in, mModeLatch);
}

// Uses only its inputs and the latch. With an active client and either USB or login, it returns
// calibration unless a camera set-up is still incomplete; with neither and no set-up pending, it
// returns detect; otherwise it chooses between calibration and camera set-up below.
DSM_OPERATION_MODE RService::SelectMode(const ModeInputs& in, ModeLatch& latch) {
  if (in.current == DSM_OPERATION_FACEID_CAPTURE) return DSM_OPERATION_FACEID_CAPTURE;
  // The link value of the camera set-up: the USB link, while logged in.
  uint8_t link = (in.usb != 0 && in.login) ? in.usb : 0;
  bool clientActive = false;
  if (in.client && (in.usb != 0 || in.login)) {
    if (in.current != DSM_OPERATION_CAMERA_SETUP || in.setupComplete) {
      latch.lastUsb = link;
      return DSM_OPERATION_CALIBRATION;
    }
    clientActive = true;
  } else {
    if (!in.setupPending) {
      latch.lastUsb = 0;
      return DSM_OPERATION_DETECT;
    }
    // The no-client path never uses a link value, so only the latch decides below.
    link = 0;
  }

  // A camera set-up is pending: a new USB link or the first look of an
  // active client shows the calibration once, else the set-up runs.
  if (link != 0 && latch.lastUsb != link) {
    latch.lastUsb = link;
    return DSM_OPERATION_CALIBRATION;
  }
  // `once` makes an active client without a USB link see calibration one time. The next pass with
  // no active client clears `once` again.
  if (!latch.once) {
    if (link == 0 && clientActive) {
      latch.once = true;
      latch.lastUsb = 0;
      return DSM_OPERATION_CALIBRATION;
    }
    latch.lastUsb = link;
    return DSM_OPERATION_CAMERA_SETUP;
  }
  if (!clientActive) latch.once = false;
  latch.lastUsb = link;
  return DSM_OPERATION_CAMERA_SETUP;
}

void RService::CalibrationSetup() {
  // Acts only in camera set-up. The outer box type is sent to the DSM manager only when it
  // changes.
  if (mOperationMode != DSM_OPERATION_CAMERA_SETUP) return;
  DsmManager* dsm = DsmManager::Peek();
  const int boxType = DataManager::Instance()->OuterBoxType();
  if (boxType != mLastOuterBoxType) {
    if (dsm != nullptr) dsm->SetCalibOuterBoxType(boxType);
    mLastOuterBoxType = boxType;
  }
  if (InitialSetupStored()) return;
  SharedData* board = Board();
  if (board == nullptr) return;
  TagCamSetupResult setup;
  board->GetCamSetup(setup);
  // Only the kSetupGood bit is tested, so any code containing it, such as 9 or 12, counts as good.
  if ((setup.code & kSetupGood) == 0) return;
  ConfigManager* config = ConfigManager::Instance();
  config->GetCalibGaze()->MAGIC |= calib_gaze::kInitialStoredBits;
  config->WriteGaze(setup, true);
  mClock.SleepFor(kSetupSettle);
  // A set-up started by the button ends with a restart.
  if (mSetupState == 1) mNextState = SERVICE_STATE_REBOOT;
  mSetupState = 0;
}

// Returns 0 when nothing SD-related claims the pass and 1 otherwise; in the normal state a 1 skips
// mode selection and buttons. The first call only records the detection baseline.
int RService::CheckSDState() {
  if (mNextState == SERVICE_STATE_REBOOT) return 0;
  SharedData* board = Board();
  const int detected = Neighbours::Get().DeviceSdcardGetSDdetected();
  if (!mSdSeen) {
    mSdSeen = true;
    mSdDetected = detected;
  } else if (detected != mSdDetected) {
    // Looked at again: a contact that bounced back is no change.
    const int again = Neighbours::Get().DeviceSdcardGetSDdetected();
    if (again != mSdDetected) {
      mSdDetected = again;
      // A newly detected card reboots at once; a lost card is handled below like a removal event.
      if (again != 0) {
        DeviceDebug::Print(DeviceDebug::White, "SD DETECT%s\n", "");
        mNextState = SERVICE_STATE_REBOOT;
        return 0;
      }
      mSdRemoved.store(true);
    }
  }

  if (mSdReady.exchange(false)) {
    // An update file on a ready card moves the service to the SD-update state; otherwise recording
    // starts, or in replay mode the camera file is taken.
    if (Neighbours::Get().SysUpdateCheckUpdateFile(*mUpdater, true)) {
      mNextState = SERVICE_STATE_SD_UPDATE;
      return 1;
    }
    if (board == nullptr || board->GetServiceOperationMode() != kReplayMode) {
      Neighbours::Get().RecordManagerSend(RECORD_MSG_INIT, nullptr, nullptr, nullptr, nullptr);
    } else {
      Neighbours::Get().CameraFileOnSdcard();
    }
    return 1;
  }
  // An acknowledgement only consumes this pass.
  if (mSdAcknowledge.exchange(false)) return 1;
  if (!mSdRemoved.load() && !mSdInvalid.load()) {
    if (mSdRebootReason == 0) return 0;
    // Counted in seconds, not passes: results wake the thread many times a
    // second.
    if (!mSdRebootTicker.Tick()) return 1;
    // Trace: on ticks 0 to 6 the SD sound plays; on the eighth tick the counter is 7 and the
    // reboot is scheduled, with counter, reason and ticker reset.
    if (mSdRebootSeconds++ < kSdSoundSeconds) {
      NotifySound(KORA_NOTIFY_SD_CARD);
      return 1;
    }
    // Bit 1 (removal) picks the removal message even when the invalid bit 16 is also set.
    if (mSdRebootReason & 1) {
      DeviceDebug::Print(DeviceDebug::White, "SD Remove Reboot\n%s\n", "");
    } else {
      DeviceDebug::Print(DeviceDebug::White, "SD Invalid Reboot\n%s\n", "");
    }
    mNextState = SERVICE_STATE_REBOOT;
    mSdRebootSeconds = 0;
    mSdRebootReason = 0;
    mSdRebootTicker.Reset();
    return 1;
  }
  // New removal or invalid flags are merged into the reason and recording is stopped. The next
  // pass without new flags starts or continues the countdown.
  if (mSdRemoved.exchange(false)) mSdRebootReason |= 1;
  if (mSdInvalid.exchange(false)) mSdRebootReason |= 16;
  Neighbours::Get().RecordManagerSend(RECORD_MSG_STOP, nullptr, nullptr, nullptr, nullptr);
  if (board != nullptr) board->SetRecord(false);
  return 1;
}

void RService::SetDeviceEventStatus(__device_event_type event) {
  SetDeviceEvt(event);
  Wake();
}

// Runs on the calling thread without mLock. SD events only set flags for the next pass; the other
// events act at once.
void RService::SetDeviceEvt(__device_event_type event) {
  switch (event) {
    case DEVICE_EVENT_SD_READY:
      mSdReady.store(true);
      break;
    case DEVICE_EVENT_SD_REMOVED:
      mSdRemoved.store(true);
      break;
    case DEVICE_EVENT_SD_ACK:
      mSdAcknowledge.store(true);
      break;
    case DEVICE_EVENT_SD_INVALID:
      mSdInvalid.store(true);
      break;
    case DEVICE_EVENT_SHOCK:
      if (SharedData* board = Board()) {
        if (board->GetRecord()) {
          // An event clip is requested only while recording. The snapshot kind 2 here differs from
          // absence's kind 1.
          Neighbours::Get().RecordManagerSend(RECORD_MSG_EVENT_CLIP, nullptr, nullptr, nullptr, nullptr);
        }
        board->SetGsensor(true);
      }
      if (NotifyManager* notify = Notify()) notify->SendSnapshotFromService(2);
      break;
    case DEVICE_EVENT_POWER_OFF:
      // Saves the gaze before the power-off request.
      SaveGaze();
      RequestPowerOff(POWEROFF);
      break;
    case DEVICE_EVENT_THERMAL:
      RequestPowerOff(POWEROFF_THERMAL);
      break;
    case DEVICE_EVENT_SD_INSERTED:
      RequestPowerOff(DSM_REASON_POWEROFF_REBOOT);
      break;
  }
}

void RService::SaveGaze() {
  DsmManager* dsm = DsmManager::Peek();
  const int face = dsm != nullptr ? dsm->FaceDetected() : 0;
  const int mouth = dsm != nullptr ? dsm->MouthDetected() : 0;
  DeviceDebug::Print(DeviceDebug::White, "face: %d mouth: %d%s\n", face, mouth, "");
  SharedData* board = Board();
  // Writes nothing unless both face and mouth were detected and the board exists.
  if (face == 0 || mouth == 0 || board == nullptr) return;
  TagCamSetupResult result;
  std::memset(&result, 0, sizeof(result));
  result.faceDetected = 1;
  result.mouthDetected = 1;
  result.yaw = board->PoseYaw.load();
  result.pitch = board->PosePitch.load();
  // The mouth ratio of the latest result sits in the board's word at 96.
  result.mouthRatio = board->Reserved96.load();
  ConfigManager::Instance()->WriteGaze(result, false);
}

// Entering none, detect or face compare restarts the grace timer, and leaving those modes clears
// absence. During the grace, nothing is written.
void RService::UpdateAbsence() {
  SharedData* board = Board();
  if (board == nullptr) return;
  const Clock::SteadyTime now = mClock.SteadyNow();
  switch (mOperationMode) {
    case DSM_OPERATION_NONE:
    case DSM_OPERATION_DETECT:
    case DSM_OPERATION_FACE_COMPARE:
      if (!mAbsenceEntered) {
        mAbsenceEntered = true;
        mTimeReference = now;
      }
      break;
    default:
      if (mAbsenceEntered) {
        mAbsenceEntered = false;
        mAbsenceGraceOver = false;
        mNoFace = false;
        WriteAbsence(false);
      }
      break;
  }
  const bool waited = now - mTimeReference >= kAbsenceGrace;
  if (mAbsenceEntered && !mAbsenceGraceOver) {
    if (!waited) return;
    mAbsenceGraceOver = true;
  }

  TagFaceDetectResult face;
  board->GetFaceDetect(face);
  TagFaceDetectResult absence;
  board->GetFaceAbsence(absence);
  const bool inView = face.faceInView != 0;
  const bool absent = absence.absence != 0;
  const unsigned speed = board->GetSpeed();
  ConfigManager* config = ConfigManager::Instance();
  const calib_conf& conf = *config->GetCalibConf();
  const bool testMode = conf.DSM.TestMode;

  // A face in view with absence flagged clears the flag. If only one of the two is true, the flag
  // is cleared only at low speed outside test mode.
  if (inView && absent) {
    mNoFace = false;
    WriteAbsence(false);
    return;
  }
  if (inView || absent) {
    if (!testMode && speed <= kAbsenceSpeed) WriteAbsence(false);
    return;
  }
  mNoFace = true;
  if (config->IsVSS()) {
    if (speed > kAbsenceSpeed || testMode) {
      WriteAbsence(true);
      if (NotifyManager* notify = Notify()) notify->SendSnapshotFromService(1);
    } else {
      WriteAbsence(false);
    }
    return;
  }
  // Example: with FMSFormat 7 and absence_working_speed 20, a speed of 20 counts as fast; with any
  // other format, a speed of 4 does.
  const bool fast = conf.Miscellaneous.FMSFormat == kVidoriFormat
                        ? static_cast<long long>(speed) >= conf.Miscellaneous.absence_working_speed
                        : speed > kAbsenceSpeed;
  if ((fast || testMode) && waited) {
    WriteAbsence(true);
    if (NotifyManager* notify = Notify()) notify->SendSnapshotFromService(1);
  }
}

void RService::WriteAbsence(bool absent) {
  SharedData* board = Board();
  if (board == nullptr) return;
  // Built in member order: the first member is 0 and the second is 1 when absent.
  TagFaceDetectResult result = {0, static_cast<uint8_t>(absent ? 1 : 0)};
  board->SetFaceAbsence(result);
}

void RService::SetResultData(void* result) {
  // A null result still wakes the thread. Kind 3 runs under mLock; kind 4 runs without it.
  if (result != nullptr) {
    const auto* record = static_cast<const DsmServiceResult*>(result);
    mLastResultKind.store(record->kind);
    if (record->kind == 3) {
      std::lock_guard<ServiceLock> lock(mLock);
      OnFaceCaptureResult();
    } else if (record->kind == 4) {
      OnFaceCompareResult(record->index);
    }
  }
  Wake();
}

void RService::OnFaceCaptureResult() {
  // Acts only when a capture was pending, so each result is handled once.
  if (!mCapturePending.exchange(false)) return;
  SharedData* board = Board();
  if (board == nullptr) return;
  const unsigned result = board->GetResultFaceID();
  if (result == 1) {
    auto record = std::make_unique<_DataFaceID>();
    board->GetFaceIDData(*record);
    FaceIDManager* faces = FaceIDManager::Instance();
    if (faces->GetFaceIDSize() >= kMaxFaces) faces->DeleteFirstAddedFaceID();
    std::memset(record->name, 0, sizeof(record->name));
    // The app's name is used only for an app capture; otherwise the name stays zero.
    if (mCaptureFromApp) CopyField(record->name, sizeof(record->name), mFaceName, sizeof(mFaceName));
    faces->AddFaceID(*record);
  }
  // Cleared and reported whatever the result was, so a stored name never carries over to the next
  // capture.
  std::memset(mFaceName, 0, sizeof(mFaceName));
  Neighbours::Get().DataManagerSetCaptureResultOn(result);
}

void RService::OnFaceCompareResult(int index) {
  SharedData* board = Board();
  if (board == nullptr) return;
  switch (board->GetResultFaceID()) {
    case 1: {
      auto record = std::make_unique<_DataFaceID>();
      // If the index lookup fails, the board's names are left as they were.
      if (FaceIDManager::Instance()->GetFaceID(index, *record)) {
        SetBoardName(board, record->name, sizeof(record->name), true);
      }
      break;
    }
    case 2:
      SetBoardName(board, kNotListed, sizeof(kNotListed), true);
      break;
    case 4:
      SetBoardName(board, kDriverAbsence, sizeof(kDriverAbsence), false);
      break;
    default:
      SetBoardName(board, kChecking, sizeof(kChecking), false);
      break;
  }
}

void RService::SetButtonStatus(int key, int value) {
  SetButtonEvt(key, value);
  Wake();
}

void RService::SetButtonEvt(int key, int value) {
  // A single slot, so a press that has not been read is overwritten by the next one. Key 3 raises
  // the board flag, which reading a key-2 event lowers.
  boost::unique_lock<boost::shared_mutex> lock(*mButtonLock);
  mButtonPending = true;
  if (key == 3) {
    if (SharedData* board = Board()) board->ButtonEvent.store(1, std::memory_order_relaxed);
  }
  mButtonKey = static_cast<uint32_t>(key);
  mButtonValue = static_cast<uint32_t>(value);
}

// Returns the stored key and value even when nothing is pending (result 0). The lock is upgraded
// only to clear the pending flag.
int RService::GetButtonEvt(uint32_t& key, uint32_t& value) {
  boost::upgrade_lock<boost::shared_mutex> lock(*mButtonLock);
  key = mButtonKey;
  value = mButtonValue;
  if (!mButtonPending) return 0;
  boost::upgrade_to_unique_lock<boost::shared_mutex> unique(lock);
  mButtonPending = false;
  if (key == 2) {
    if (SharedData* board = Board()) board->ButtonEvent.store(0, std::memory_order_relaxed);
  }
  return 1;
}

void RService::ButtonEvent(bool) {
  uint32_t key = 0;
  uint32_t value = 0;
  if (GetButtonEvt(key, value) == 0) return;
  std::printf("[ERR][%s:%d] BUTTON[%d : %d]\n", kSourceName, kButtonLine, static_cast<int>(key),
              static_cast<int>(value));
  std::fflush(stdout);
  switch (key) {
    case 2:
      // Values 3 and 4 toggle the camera set-up only on VSS and outside calibration; any value of
      // 5 or more turns Wi-Fi on.
      if (value == 3 || value == 4) {
        if (mOperationMode != DSM_OPERATION_CALIBRATION && ConfigManager::Instance()->IsVSS()) SwapDetectSetupMode();
      } else if (value >= 5) {
        Neighbours::Get().DeviceWiFiManagerRequestOnWiFi();
        NotifySound(KORA_NOTIFY_WIFI_ON);
      }
      break;
    case 3:
      if (value != 0) NotifySound(KORA_NOTIFY_BUTTON_3);
      break;
    case 1:
      if (value == 1) ToggleSoundLevel();
      break;
    default:
      break;
  }
}

void RService::SwapDetectSetupMode() {
  calib_gaze* gaze = ConfigManager::Instance()->GetCalibGaze();
  // Any non-zero state, including 2, is switched off. Switching on clears the stored bits so
  // CalibrationSetup can write a new set-up; switching off restores them without writing a gaze.
  if (mSetupState == 0) {
    gaze->MAGIC &= ~calib_gaze::kInitialStoredBits;
    mSetupState = 1;
    std::puts("Button Cam Setup On");
  } else {
    gaze->MAGIC |= calib_gaze::kInitialStoredBits;
    mSetupState = 0;
    std::puts("Button Cam Setup Off");
  }
  std::fflush(stdout);
}

void RService::CheckAppConnect() {
  SharedData* board = Board();
  if (board == nullptr) return;
  const bool connected = board->GetSmartPhoneConnected();
  // Acts only on a change of the phone connection: the stream is switched off, then on again with
  // the new state.
  if (connected == mLastPhoneConnected) return;
  Neighbours::Get().NetworkManagerRequestVistraOn(false, false);
  mLastPhoneConnected = connected;
  std::puts("RTSP STERAM CLOSE");
  std::fflush(stdout);
  Neighbours::Get().RecordManagerSend(RECORD_MSG_SUBSTREAM_OFF, nullptr, nullptr, nullptr, nullptr);
  Neighbours::Get().NetworkManagerRequestVistraOn(true, connected);
}

void RService::RequestDSMOperationMode(DSM_OPERATION_MODE mode) {
  // Said once per request, by the requesting thread (the web server, the
  // interlock): a request leaves no other trace until a pass takes it.
  DeviceDebug::Print(DeviceDebug::White, "operation mode %d requested%s\n", static_cast<int>(mode), "");
  // Taken under mLock and applied by ReserveOPMode at the end of the next non-reboot pass.
  std::lock_guard<ServiceLock> lock(mLock);
  mRequestedMode = mode;
  // State 2 marks a requested set-up, which CalibrationSetup ends without a reboot.
  if (mode == DSM_OPERATION_CAMERA_SETUP) mSetupState = 2;
}

void RService::SetDiagnosisFlag(uint32_t bits) {
  // Non-zero bits are ORed in. Zero clears the whole word, but only while no latched bit is set; a
  // failed exchange reloads `word`, so the latched test is repeated.
  if (bits != 0) {
    mDiagnosis.fetch_or(bits);
    return;
  }
  uint32_t word = mDiagnosis.load();
  while ((word & kLatchedBits) == 0 && !mDiagnosis.compare_exchange_weak(word, 0)) {
  }
}

void RService::SetCaptureModeFromApp(bool fromApp) {
  std::lock_guard<ServiceLock> lock(mLock);
  mCaptureFromApp = fromApp;
}

void RService::SetFaceName(char* name) {
  std::lock_guard<ServiceLock> lock(mLock);
  std::memset(mFaceName, 0, sizeof(mFaceName));
  // Copies at most the field's size, zero-filled, for the next capture made from the app.
  if (name != nullptr) std::memcpy(mFaceName, name, strnlen(name, sizeof(mFaceName)));
}

void RService::NotifySound(KORA_NOTIFY_STATE state) { NotifySoundManager::Instance()->SetSoundState(state, 1); }

void RService::ToggleSoundLevel() { NotifySoundManager::Instance()->ToggleSoundLevel(); }

// Runs inside a pass with mLock held, so the getters wait through the 1 s pause.
void RService::RequestReboot() {
  Neighbours::Get().NetworkManagerNetProcDown();
  mClock.SleepFor(kRebootPause);
  NotifySound(KORA_NOTIFY_REBOOT);
  DeviceDebug::Print(DeviceDebug::White, "service reboot request%s\n", "");
  RequestPowerOff(DSM_REASON_POWEROFF_REBOOT);
}

bool RService::DetectSpeed() {
  const int detect = ConfigManager::Instance()->GetDetectSpeed();
  // Example: with a setting of 10, a speed of 10 returns true; settings below 3 and a missing
  // board return false.
  if (detect < kMinDetectSpeed) return false;
  SharedData* board = Board();
  return board != nullptr && board->GetSpeed() >= static_cast<unsigned>(detect);
}
