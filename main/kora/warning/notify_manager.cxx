/*
 * Turns each vision result posted through Process into warnings on LEDs, sound, vibration and
 * evidence. Process runs on the caller's thread: it records the mode and diagnosis flags, sets the
 * LED state at once, marks a pass pending and wakes the thread, and Run, or RunPendingPass on its
 * caller's thread, then performs one pass under the same lock. A detection pass picks the
 * highest-priority enabled warning from the PSR and event words, adds absence and seatbelt checks,
 * raises the alarm and evidence, and checks speeding. Every pass ends with the covered-lens alarm.
 * Latches and time stamps kept between passes rate-limit repeated alarms.
 */
#include "main/kora/warning/notify_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/neighbours.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

// These are the namespace-scope definitions of the static constexpr members, which pre-C++17 rules
// need wherever the members are odr-used.
constexpr std::chrono::milliseconds NotifyManager::kIdleWait;
constexpr std::chrono::microseconds NotifyManager::kSpeedingGap;

namespace {

using std::chrono::seconds;

constexpr int kSourceLine = 1664;  // the line the covered-state log names

// Moves PSR bits into the upper 32 bits, so one 64-bit word holds PSR bits above the event bits
// and each priority entry tests its own half.
constexpr uint64_t Psr(uint32_t bits) { return static_cast<uint64_t>(bits) << 32; }

const CalibDsm& DsmSettings() { return ConfigManager::Instance()->GetCalibConf()->DSM; }

// The warnings in priority order, each with the setting that enables it.
struct PriorityRow {
  uint64_t mask;
  bool (*enabled)(const CalibDsm&);
};
// The order is the priority: the first entry whose bits are set in a pass wins, so level-2
// distraction outranks everything and the missing seatbelt comes last.
const PriorityRow kPriorityRows[] = {
    {DsmEventBit::kDistraction2, [](const CalibDsm& d) { return d.Distraction.Enable != 0; }},
    {DsmEventBit::kDistraction1, [](const CalibDsm& d) { return d.Distraction.Enable != 0; }},
    {DsmEventBit::kEyesClosed2, [](const CalibDsm& d) { return d.Drowsiness.Enable != 0; }},
    {DsmEventBit::kYawn2, [](const CalibDsm& d) { return d.Yawning.Enable != 0; }},
    {DsmEventBit::kEyesClosed1, [](const CalibDsm& d) { return d.Drowsiness.Enable != 0; }},
    {DsmEventBit::kYawn1, [](const CalibDsm& d) { return d.Yawning.Enable != 0; }},
    {DsmEventBit::kHeadDown2, [](const CalibDsm& d) { return d.Headdown.Enable != 0; }},
    {DsmEventBit::kHeadDown1, [](const CalibDsm& d) { return d.Headdown.Enable != 0; }},
    {Psr(DsmPsrBit::kSmoking), [](const CalibDsm& d) { return d.Smoking.Enable != 0; }},
    {Psr(DsmPsrBit::kPhone), [](const CalibDsm& d) { return d.Phone.Enable != 0; }},
    {Psr(DsmPsrBit::kNoSeatbelt), [](const CalibDsm& d) { return d.Seatbelt.Enable != 0; }},
};

// Event-word entries: the state each gives, and the level-2 latch bit it
// sets (level 2) or reads (level 1).
struct EventState {
  uint32_t mask;
  KORA_NOTIFY_STATE state;
  KORA_NOTIFY_STATE latchedState;  // level 1 while the latch bit is set
  uint32_t latchSet;
  uint32_t latchRead;
};
// Example: eyes-closed level 2 sets latch bit 0x1, and while that bit stays set a level-1
// eyes-closed result is still reported as DROWSINESS_2; yawning neither sets nor reads a latch.
const EventState kEventStates[] = {
    {DsmEventBit::kEyesClosed2, KORA_NOTIFY_DROWSINESS_2, KORA_NOTIFY_DROWSINESS_2, 0x1, 0},
    {DsmEventBit::kEyesClosed1, KORA_NOTIFY_DROWSINESS_1, KORA_NOTIFY_DROWSINESS_2, 0, 0x1},
    {DsmEventBit::kDistraction2, KORA_NOTIFY_DISTRACTION_2, KORA_NOTIFY_DISTRACTION_2, 0x2, 0},
    {DsmEventBit::kDistraction1, KORA_NOTIFY_DISTRACTION_1, KORA_NOTIFY_DISTRACTION_2, 0, 0x2},
    {DsmEventBit::kHeadDown2, KORA_NOTIFY_HEADDOWN_2, KORA_NOTIFY_HEADDOWN_2, 0x4, 0},
    {DsmEventBit::kHeadDown1, KORA_NOTIFY_HEADDOWN_1, KORA_NOTIFY_HEADDOWN_2, 0, 0x4},
    {DsmEventBit::kYawn2, KORA_NOTIFY_YAWNING_2, KORA_NOTIFY_YAWNING_2, 0, 0},
    {DsmEventBit::kYawn1, KORA_NOTIFY_YAWNING_1, KORA_NOTIFY_YAWNING_1, 0, 0},
};

// The latch bit of each kind and the event bits whose absence releases it.
struct LatchRelease {
  uint32_t latch;
  uint32_t eventBits;
};
// A latch is cleared only in a pass whose event word, after disabled kinds are masked out, has
// none of that kind's bits.
const LatchRelease kLatchReleases[] = {
    {0x1, DsmEventBit::kEyesClosed},
    {0x2, DsmEventBit::kDistraction},
    {0x4, DsmEventBit::kHeadDown},
};

// Event bits that make a pass walk the priority list; PSR bits likewise.
constexpr uint32_t kWalkEventBits = 0x30066C;
constexpr uint32_t kWalkPsrBits = 0xE;

bool IsWarningState(KORA_NOTIFY_STATE state) {
  // This range test relies on the order of the KORA_NOTIFY_STATE enumerators between these bounds.
  return (state >= KORA_NOTIFY_DISTRACTION_1 && state <= KORA_NOTIFY_DROWSINESS_2) ||
         (state >= KORA_NOTIFY_YAWNING_2 && state <= KORA_NOTIFY_SEATBELT);
}

// The repeat interval of the covered-lens alarm by the Camerablock setting;
// nothing for 0 and 1 (1 alarms once per covering).
std::optional<seconds> CoveredInterval(int camerablock, bool vidori) {
  switch (camerablock) {
    case 0:
    case 1: return std::nullopt;
    case 2: return seconds(180);
    case 3: return seconds(60);
    case 4: return seconds(30);
    // Case 6 outside the Vidori format, and any unlisted value, give 0 s, so the alarm repeats on
    // every pass while the lens stays covered.
    case 5: return seconds(vidori ? 10 : 3);
    case 6: return seconds(vidori ? 5 : 0);
    default: return seconds(0);
  }
}

}  // namespace

NotifyManager::NotifyManager() : NotifyManager(NotifyOutputs::Device(), Clock::System()) {}

NotifyManager::NotifyManager(NotifyOutputs& outputs, const Clock& clock)
    : mOutputs(outputs), mClock(clock), mEvidence(clock), mLock("") {
  OnCreate();
}

NotifyManager::~NotifyManager() { OnDestroy(); }

int NotifyManager::OnCreate() {
  SetClassname("NotifyMTh");
  mOutputs.Start();
  mEvidence.LoadSettings();
  const calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  // The limit is computed once at creation; in the shown code nothing recomputes it later.
  mSpeedLimit = SpeedLimitFor(conf->Miscellaneous.speed_limit, conf->Miscellaneous.limit_fillout, conf->Speed.Type);
  std::printf("mSpeed Limit %d\n", mSpeedLimit);
  if (const SharedData* board = SharedManager::Board()) {
    // The warn speed starts from the board; Process recomputes it only when test mode flips.
    mWarnSpeed = WarningSpeed(*board);
    mLastTestMode = board->GetTestMode();
  }
  return 0;
}

void NotifyManager::OnDestroy() {
  ThreadStop();
  StopUntilExit();
  mOutputs.Destroy();
}

void NotifyManager::ThreadStop() {
  {
    // Under the lock when it is free, so the thread cannot miss the wake-up;
    // a pass in progress is not waited for (the thread looks at the flag
    // when the pass ends), so the shut-down can bound its wait for it.
    std::unique_lock<Lock> lock(mLock, std::try_to_lock);
    DeviceThread::ThreadStop();
  }
  mWake.notify_all();
  mOutputs.Stop();
}

int NotifyManager::SpeedLimitFor(int code, int fillout, int unit) {
  static const int kKmh[] = {30, 40, 50, 60, 70, 80, 90, 100};
  int limit = 0;
  if (code >= 1 && code <= 8) {
    // In mph the codes are 20 to 55 mph in steps of 5.
    limit = unit == 1 ? 15 + 5 * code : kKmh[code - 1];
  } else if (code == 9) {
    limit = fillout;
  } else {
    // Codes outside 1 to 9 give 0, and ProcessDetect skips the speeding check when the limit is 0.
    return 0;
  }
  // The mph value is scaled by kMphToKmh and rounded to a whole number; a km/h value passes
  // unchanged.
  return unit == 1 ? static_cast<int>(std::lround(limit * kMphToKmh)) : limit;
}

void NotifyManager::BuildPriorityList() {
  std::lock_guard<Lock> lock(mLock);
  // This is the entry point that takes the lock; FillPriorityList is the lock-held variant that
  // RunPendingPass calls.
  FillPriorityList();
}

void NotifyManager::FillPriorityList() {
  // The settings are read at build time, so a warning enabled later enters the list only when the
  // list is built again.
  const CalibDsm& dsm = DsmSettings();
  mPriority.clear();
  for (const PriorityRow& row : kPriorityRows) {
    if (row.enabled(dsm)) mPriority.push_back(row.mask);
  }
  mPriorityBuilt = true;
}

int NotifyManager::GetSpeedLimit() {
  std::lock_guard<Lock> lock(mLock);
  return mSpeedLimit;
}

int NotifyManager::GetWarnSpeed() {
  std::lock_guard<Lock> lock(mLock);
  return mWarnSpeed;
}

std::vector<uint64_t> NotifyManager::GetPriorityList() {
  std::lock_guard<Lock> lock(mLock);
  return mPriority;
}

bool NotifyManager::IsVss() const { return ConfigManager::Instance()->IsVSS(); }

bool NotifyManager::Elapsed(const Stamp& stamp, std::chrono::nanoseconds interval) const {
  // A stamp never set counts as elapsed, so the first alarm of a kind is never held back.
  return !stamp.has_value() || mClock.SteadyNow() - *stamp >= interval;
}

void NotifyManager::Process(DSM_OPERATION_MODE mode, unsigned diag) {
  {
    std::lock_guard<Lock> lock(mLock);
    mMode = mode;
    if (mode == DSM_OPERATION_CALIBRATION) {
      mOutputs.SetLedState(KORA_DEVICE_CALIBRATION);
    } else if (mode != DSM_OPERATION_CAMERA_SETUP) {
      const bool vidori = mEvidence.FleetFormat() == WarningEvidence::kFleetVidori;
      if (diag != mDiag) {
        DeviceDebug::Print(DeviceDebug::White, "diagnosis_flag_ : [%d], diagnosis_flag : [%d]%s\n",
                           static_cast<int>(mDiag), static_cast<int>(diag), "");
        DeviceDebug::Print(DeviceDebug::White, diag != 0 ? "DIAGNOSIS FAIL..%s\n" : "DIAGNOSIS OK..%s\n", "");
        // The Vidori status call is repeated on later results for as long as it returns 0, and
        // stops once it returns anything else.
        if (vidori) mVidoriStatusPending = Neighbours::Get().VidoriManagerStatusNotify() == 0;
      } else if (vidori && mVidoriStatusPending) {
        mVidoriStatusPending = Neighbours::Get().VidoriManagerStatusNotify() == 0;
      }
      // Any of the 0x7C diagnosis bits shows the failure LED; other non-zero flags leave the LED
      // as it is.
      if ((diag & 0x7C) != 0) {
        mOutputs.SetLedState(KORA_DEVICE_DIAGNOSIS_FAIL);
      } else if (diag == 0) {
        if (const SharedData* board = SharedManager::Board()) {
          const bool testMode = board->GetTestMode();
          if (testMode != mLastTestMode) {
            mLastTestMode = testMode;
            mWarnSpeed = WarningSpeed(*board);
          }
          // Example: speed 20 with warn speed 30 shows BELOW_WARN_SPEED; 30 or more shows
          // MONITORING.
          const bool below = static_cast<int>(board->GetSpeed()) < mWarnSpeed;
          mOutputs.SetLedState(below ? KORA_DEVICE_BELOW_WARN_SPEED : KORA_DEVICE_MONITORING);
        }
      }
    }
    // mDiag is updated only after the comparison above, so the change log prints once per change.
    mDiag = diag;
    // Several Process calls before the thread wakes still give one pass, which uses the latest
    // mode and flags.
    mPending = true;
  }
  mWake.notify_all();
}

void NotifyManager::Run() {
  BuildPriorityList();
  std::unique_lock<Lock> lock(mLock);
  while (!IsStopping()) {
    // The thread wakes for a pending pass or a stop, and at least every kIdleWait to look at the
    // stop flag.
    mWake.wait_for(lock, kIdleWait, [this] { return mPending || IsStopping(); });
    if (IsStopping()) break;
    if (!mPending) continue;  // time-out: only the stop flag is looked at
    mPending = false;
    // The pass runs with the lock held, so Process blocks until it ends; without a board no pass
    // runs, but the pending mark is already consumed.
    if (SharedData* board = SharedManager::Board()) Pass(*board);
  }
}

bool NotifyManager::RunPendingPass() {
  std::lock_guard<Lock> lock(mLock);
  // The list is built here when Run has not built it, so a pass run without the thread still walks
  // it.
  if (!mPriorityBuilt) FillPriorityList();
  // Returns false when Process has posted nothing since the last pass.
  if (!mPending) return false;
  mPending = false;
  if (SharedData* board = SharedManager::Board()) Pass(*board);
  return true;
}

void NotifyManager::VibratorOn(KORA_NOTIFY_STATE state) { mOutputs.SetVibratorState(state); }

void NotifyManager::SendSnapshotFromService(int kind) { mEvidence.SendSnapshotFromService(kind); }

void NotifyManager::Pass(SharedData& board) {
  // The speed is sampled once per pass and used by all the checks below.
  mSpeed = board.GetSpeed();
  switch (mMode) {
    case DSM_OPERATION_DETECT: ProcessDetect(board); break;
    case DSM_OPERATION_FACE_COMPARE: ProcessFaceCompare(); break;
    case DSM_OPERATION_NONE: ProcessNone(); break;
    case DSM_OPERATION_CALIBRATION: ProcessCalibration(); break;
    case DSM_OPERATION_CAMERA_SETUP: ProcessCameraSetup(board); break;
    default: break;
  }
  // This runs after every mode's handling, calibration and camera setup included.
  ProcessCoveredState(board);
}

bool NotifyManager::NoSendSnapshotFaceID() const {
  const int format = mEvidence.FleetFormat();
  return format == WarningEvidence::kFleetDlc || format == WarningEvidence::kFleetTfms ||
         format == WarningEvidence::kFleetVidori;
}

void NotifyManager::ProcessDetect(SharedData& board) {
  if (mDiag != 0) {
    ProcessDiagnosis();
  } else {
    ProcessPsrPfid(board);
    // While LegacyClientActive is set, the result is classified but no event, snapshot or alarm
    // goes out.
    if (!board.LegacyClientActive.load()) {
      mEvidence.SendRecEvent(mState);
      if (mEvidence.FleetFormat() == WarningEvidence::kFleetTfms) {
        mEvidence.SaveEvtInfo(mState, mSpeed);
      } else {
        mEvidence.SendSnapshot(mState);
        mEvidence.SaveSnapshotToSD(mState);
      }
      NotifyUserAlram(mState, board);
    }
    // Speeding is checked only when no warning was raised in this pass; a seatbelt state counts as
    // quiet when its warning sound is off.
    const bool quiet = mState == KORA_NOTIFY_NONE || mState == KORA_NOTIFY_NO_WARNING ||
                       mState == KORA_NOTIFY_ABSENCE ||
                       (mState == KORA_NOTIFY_SEATBELT && DsmSettings().Seatbelt.WarningSound == 0);
    if (mSpeedLimit != 0 && quiet) ProcessSpeeding(board);
    // The state is reset after every detection pass, so the next result is judged afresh.
    mState = KORA_NOTIFY_NONE;
  }
  if (ConfigManager::Instance()->SerialModel() != 36 && !NoSendSnapshotFaceID()) mEvidence.SendSnapshotFaceID(mSpeed);
}

void NotifyManager::ProcessFaceCompare() {
  if (mDiag != 0) {
    ProcessDiagnosis();
    return;
  }
  mOutputs.SetSoundState(KORA_NOTIFY_NONE, 1);
  mOutputs.SetVibratorState(KORA_NOTIFY_NONE);
  if (!NoSendSnapshotFaceID()) mEvidence.SendSnapshotFaceID(mSpeed);
}

void NotifyManager::ProcessNone() {
  if (mDiag != 0) {
    ProcessDiagnosis();
    return;
  }
  mOutputs.SetSoundState(KORA_NOTIFY_NONE, 1);
  mOutputs.SetVibratorState(KORA_NOTIFY_NONE);
}

void NotifyManager::ProcessCalibration() {
  mOutputs.SetSoundState(IsVss() ? KORA_NOTIFY_NONE : KORA_NOTIFY_CALIBRATION, 1);
  mOutputs.SetVibratorState(KORA_NOTIFY_CALIBRATION);
}

void NotifyManager::ProcessCameraSetup(const SharedData& board) {
  TagCamSetupResult setup{};
  board.GetCamSetup(setup);
  // With bit 0x8 of the setup code set, the good-box LED shows and the done sound plays on each
  // such pass.
  const bool good = (setup.code & 0x8) != 0;
  mOutputs.SetLedState(good ? KORA_DEVICE_CAL_OK_BOX : KORA_DEVICE_CAL_OK_BOX_NO_YAW_PITCH);
  if (good) mOutputs.SetSoundState(KORA_NOTIFY_CAMERA_SETUP_DONE, 3);
}

void NotifyManager::ProcessDiagnosis() {
  // The bits are tested in this order, so with several set the last match wins: 0x04 over 0x08
  // over 0x30 over 0x02; with none set, mState keeps its value.
  if (mDiag & 0x2) mState = KORA_NOTIFY_DIAGNOSIS_0x02;
  if (mDiag & 0x30) mState = KORA_NOTIFY_DIAGNOSIS_0x30;
  if (mDiag & 0x8) mState = KORA_NOTIFY_DIAGNOSIS_0x08;
  if (mDiag & 0x4) mState = KORA_NOTIFY_DIAGNOSIS_0x04;
}

void NotifyManager::AdjustWarnCase(uint32_t& event, uint32_t& psr) const {
  // Clears the bits of every disabled warning kind, so they neither choose a state nor hold or
  // release a latch differently.
  const CalibDsm& dsm = DsmSettings();
  if (dsm.Distraction.Enable == 0) event &= ~0xEu;
  if (dsm.Drowsiness.Enable == 0) event &= ~DsmEventBit::kEyesClosed;
  if (dsm.Yawning.Enable == 0) event &= ~DsmEventBit::kYawn;
  if (dsm.Headdown.Enable == 0) event &= ~DsmEventBit::kHeadDown;
  if (dsm.Phone.Enable == 0) psr &= ~DsmPsrBit::kPhone;
  if (dsm.Smoking.Enable == 0) psr &= ~DsmPsrBit::kSmoking;
  if (dsm.Seatbelt.Enable == 0) psr &= ~DsmPsrBit::kNoSeatbelt;
}

void NotifyManager::ProcessPsrPfid(SharedData& board) {
  TagPSRResult record{};
  board.GetPsr(record);
  uint32_t psr = record.word[0];
  uint32_t event = board.GetPfid();
  const bool covered = board.GetCameraCovered();
  AdjustWarnCase(event, psr);

  // When none of the walk bits is set, no warning is raised this pass; when the walk finds no
  // matching entry, mState keeps its previous value.
  if ((psr & kWalkPsrBits) == 0 && (event & DsmEventBit::kNoFaceLong) == 0 && (event & kWalkEventBits) == 0) {
    mState = KORA_NOTIFY_NO_WARNING;
  } else {
    // Example: with PSR kPhone and event kYawn1 both set and both warnings enabled, the walk meets
    // kYawn1 first, so the state is yawning, not phone.
    const uint64_t word = Psr(psr) | event;
    for (uint64_t entry : mPriority) {
      if ((word & entry) != 0) {
        SetStateByFlag(entry);
        break;
      }
    }
  }
  // Absence and seatbelt are looked at only when no warning was chosen and the lens is not
  // covered.
  if ((mState == KORA_NOTIFY_NO_WARNING || mState == KORA_NOTIFY_NONE) && !covered) {
    CheckAbsence(board);
    if (IsVss()) CheckSeatbelt(board);
  }
  for (const LatchRelease& release : kLatchReleases) {
    if ((event & release.eventBits) == 0) mLevel2Latch &= ~release.latch;
  }
}

void NotifyManager::SetStateByFlag(uint64_t mask) {
  // Masks in the lower 32 bits are event bits matched exactly against the table; a mask with no
  // row gives NO_WARNING.
  if (mask <= 0xFFFFFFFFull) {
    for (const EventState& row : kEventStates) {
      if (row.mask != mask) continue;
      // The latch is read before it is set, so a level-2 row, whose latchRead is 0, always gives
      // its own state.
      mState = (mLevel2Latch & row.latchRead) != 0 ? row.latchedState : row.state;
      mLevel2Latch |= row.latchSet;
      return;
    }
    mState = KORA_NOTIFY_NO_WARNING;
    return;
  }
  const uint32_t high = static_cast<uint32_t>(mask >> 32);
  if (high == DsmPsrBit::kSmoking) {
    mState = KORA_NOTIFY_SMOKING;
  } else if (high == DsmPsrBit::kNoSeatbelt) {
    mState = KORA_NOTIFY_SEATBELT;
  } else if (high == DsmPsrBit::kPhone) {
    mState = KORA_NOTIFY_PHONE;
  } else {
    mState = KORA_NOTIFY_NO_WARNING;
  }
}

void NotifyManager::CheckAbsence(const SharedData& board) {
  TagFaceDetectResult result{};
  board.GetFaceAbsence(result);
  if (result.absence != 0) mState = KORA_NOTIFY_ABSENCE;
}

void NotifyManager::CheckSeatbelt(SharedData& board) {
  ConfigManager* config = ConfigManager::Instance();
  // Nothing happens when the speed signal setting is not 0 or no CAN seatbelt id is configured.
  if (config->GetCalibConf()->Speed.Signal != 0 || config->GetCANDataSeatbeltId() == 0) return;
  // Only the CAN path reads the belt from the vehicle: on the serial path
  // the belt signal never arrives, and an open belt read from it would warn
  // for a belt that may be fastened.
  if (!board.MicomRenew.load()) return;
  // With the belt fastened, the drawn seatbelt mark follows whether this pass already chose the
  // seatbelt warning.
  if (board.GetSeatbeltSignal()) {
    board.SetDrawSeatbelt(mState == KORA_NOTIFY_SEATBELT);
    return;
  }
  // Example: with seatbelt warn speed 20, speed 25 warns, while speed 10 gives no warning but
  // keeps an absence found earlier.
  if (board.GetTestMode() || static_cast<int>(mSpeed) >= board.GetWarnSeatbeltSpeed()) {
    mState = KORA_NOTIFY_SEATBELT;
    board.SetDrawSeatbelt(true);
  } else {
    if (mState != KORA_NOTIFY_ABSENCE) mState = KORA_NOTIFY_NO_WARNING;
    board.SetDrawSeatbelt(false);
  }
}

void NotifyManager::NotifyUserAlram(KORA_NOTIFY_STATE state, const SharedData& board) {
  // Level-1 yawning never sounds; it only re-arms the absence alarm.
  if (state == KORA_NOTIFY_YAWNING_1) {
    mAbsenceLatch = false;
    return;
  }
  const calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  // With a speed signal, outside test mode and without a valid GPS fix, a warning state is dropped
  // when CheckZeroSpeed finds a non-zero speed threshold for it.
  if (conf->Speed.Signal != 0 && !board.GetTestMode() && !board.GpsValid.load() && IsWarningState(state) &&
      CheckZeroSpeed(state, board)) {
    mAbsenceLatch = false;
    return;
  }
  if (state == KORA_NOTIFY_YAWNING_2) {
    mAbsenceLatch = false;
    // Level-2 yawning sounds once, until a later pass with another state reaches the reset below.
    if (!mYawnOnce) {
      mYawnOnce = true;
      mOutputs.SetSoundState(state, 1);
      mOutputs.SetVibratorState(state);
    }
    return;
  }
  mYawnOnce = false;
  if (state == KORA_NOTIFY_ABSENCE) {
    const int alarm = conf->Miscellaneous.absence_alarm;
    // absence_alarm 0 silences absence; 2, 3 and 4 repeat it every 300 s, 600 s and 3 s; 1 and any
    // other value alarm once per absence.
    if (alarm == 0) return;
    std::optional<seconds> repeat;
    if (alarm == 2) repeat = seconds(300);
    if (alarm == 3) repeat = seconds(600);
    if (alarm == 4) repeat = seconds(3);
    if (mAbsenceLatch && (!repeat || !Elapsed(mLastAbsenceAlarm, *repeat))) return;
    mLastAbsenceAlarm = mClock.SteadyNow();
    // The absence event goes out only on the first alarm of an absence, not on its repeats.
    if (!mAbsenceLatch) mEvidence.SendAbsenceEvent();
    mAbsenceLatch = true;
    mOutputs.SetSoundState(KORA_NOTIFY_ABSENCE, 2);
    mOutputs.SetVibratorState(KORA_NOTIFY_ABSENCE);
    return;
  }
  // Every other state, NONE and NO_WARNING included, goes to sound and vibrator and ends an
  // absence.
  mAbsenceLatch = false;
  mOutputs.SetSoundState(state, 1);
  mOutputs.SetVibratorState(state);
}

bool NotifyManager::CheckZeroSpeed(KORA_NOTIFY_STATE state, const SharedData& board) const {
  // Without per-warning speeds (speed type other than 1), one common threshold decides; a state
  // not listed below counts as having one.
  if (board.GetSpeedType() != 1) return board.GetWarnCommonSpeed() != 0;
  switch (state) {
    case KORA_NOTIFY_DISTRACTION_1:
    case KORA_NOTIFY_DISTRACTION_2: return board.GetWarnDistSpeed() != 0;
    case KORA_NOTIFY_HEADDOWN_1:
    case KORA_NOTIFY_HEADDOWN_2: return board.GetWarnHeaddownSpeed() != 0;
    case KORA_NOTIFY_DROWSINESS_1:
    case KORA_NOTIFY_DROWSINESS_2: return board.GetWarnDrowSpeed() != 0;
    case KORA_NOTIFY_YAWNING_2: return board.GetWarnYawnSpeed() != 0;
    case KORA_NOTIFY_SMOKING: return board.GetWarnSmokeSpeed() != 0;
    case KORA_NOTIFY_PHONE: return board.GetWarnPhoneSpeed() != 0;
    case KORA_NOTIFY_SEATBELT: return board.GetWarnSeatbeltSpeed() != 0;
    default: return true;
  }
}

int NotifyManager::ProcessDoSpeedLowCheck(const SharedData& board) const {
  // In test mode the warning speed is 0.
  if (board.GetTestMode()) return 0;
  const CalibDsm& dsm = DsmSettings();
  int lowest = kNoWarnSpeed;
  // Only warnings enabled with exactly 1 take part; with none of them enabled, the result stays
  // kNoWarnSpeed.
  auto consider = [&lowest](uint8_t enable, int speed) {
    if (enable == 1) lowest = std::min(lowest, speed);
  };
  consider(dsm.Drowsiness.Enable, board.GetWarnDrowSpeed());
  consider(dsm.Distraction.Enable, board.GetWarnDistSpeed());
  consider(dsm.Yawning.Enable, board.GetWarnYawnSpeed());
  consider(dsm.Smoking.Enable, board.GetWarnSmokeSpeed());
  consider(dsm.Phone.Enable, board.GetWarnPhoneSpeed());
  if (IsVss()) consider(dsm.Seatbelt.Enable, board.GetWarnSeatbeltSpeed());
  return lowest;
}

int NotifyManager::WarningSpeed(const SharedData& board) const {
  return board.GetSpeedType() == 1 ? ProcessDoSpeedLowCheck(board) : board.GetWarnCommonSpeed();
}

void NotifyManager::CoveredEvidence() {
  const SnapshotSettings& settings = mEvidence.Settings();
  std::printf("snapshot_cam_block_ %d\n", settings.camBlock ? 1 : 0);
  Neighbours& neighbours = Neighbours::Get();
  // The Vidori format takes its own snapshot whatever camBlock says; other formats take snapshots
  // only when camBlock is set.
  if (mEvidence.FleetFormat() == WarningEvidence::kFleetVidori) {
    neighbours.VidoriManagerMakeSnapshot(SNAPSHOT_CAMERA_BLOCKED);
  } else if (settings.camBlock) {
    neighbours.FMSManagerSnapshot(SNAPSHOT_CAMERA_BLOCKED, false);
    neighbours.FMSManagerSnapshotSD(SNAPSHOT_CAMERA_BLOCKED);
  }
  mOutputs.SetVibratorState(KORA_NOTIFY_CAMERA_BLOCKED);
  mEvidence.SendRecEvent(KORA_NOTIFY_CAMERA_BLOCKED);
}

void NotifyManager::ProcessCoveredState(const SharedData& board) {
  const bool covered = board.GetCameraCovered();
  // With VSS, outside test mode and at speed 3 or below, the check pauses and mLastCovered keeps
  // its value, so a covering that started earlier counts as still going on.
  if (IsVss() && !board.GetTestMode() && mSpeed <= 3) return;
  if (!covered) {
    mLastCovered = false;
    return;
  }
  const bool buttonEvent = board.ButtonEvent.load() != 0;
  const int camerablock = mEvidence.Settings().camerablock;
  // Camerablock 1 sounds and sends evidence once, when a covering starts, and stays silent while
  // it lasts.
  if (camerablock == 1 && !mLastCovered) {
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "%s:%s:%d: error: Enter Covered State%s\n", "notify_manager", "ProcessCoveredState",
                       kSourceLine, "");
    if (!buttonEvent) mOutputs.SetSoundState(KORA_NOTIFY_CAMERA_BLOCKED, 2);
    mLastCoveredAlarm = mClock.SteadyNow();
    CoveredEvidence();
  } else {
    const std::optional<seconds> interval =
        CoveredInterval(camerablock, mEvidence.FleetFormat() == WarningEvidence::kFleetVidori);
    // No interval (0, or 1 while already covered): the covering is only recorded.
    if (!interval) {
      mLastCovered = covered;
      return;
    }
    // For an ongoing covering, sound and vibration come again once the interval since the last
    // alarm has passed, with no new evidence; setting 3 repeats every 60 s.
    if (mLastCovered) {
      if (!Elapsed(mLastCoveredAlarm, *interval)) return;
      if (!buttonEvent) mOutputs.SetSoundState(KORA_NOTIFY_CAMERA_BLOCKED, 2);
      mLastCoveredAlarm = mClock.SteadyNow();
      mOutputs.SetVibratorState(KORA_NOTIFY_CAMERA_BLOCKED);
    } else {
      // A new covering gets the full alarm with evidence; a button event mutes only its sound.
      if (!buttonEvent) mOutputs.SetSoundState(KORA_NOTIFY_CAMERA_BLOCKED, 2);
      mLastCoveredAlarm = mClock.SteadyNow();
      CoveredEvidence();
    }
  }
  mLastCovered = covered;
}

void NotifyManager::ProcessSpeeding(const SharedData& board) {
  // With a speed signal, speeding is judged only while the GPS fix is valid.
  if (ConfigManager::Instance()->GetCalibConf()->Speed.Signal != 0 && !board.GpsValid.load()) return;
  if (static_cast<int>(mSpeed) <= mSpeedLimit) return;
  // Within kSpeedingGap of the last sound nothing plays, so a lasting over-speed repeats at that
  // spacing.
  if (mLastSpeeding.has_value() && mClock.SteadyNow() - *mLastSpeeding <= kSpeedingGap) return;
  mOutputs.PlayOnce(kSpeedingSound, kSpeedingVolume);
  mLastSpeeding = mClock.SteadyNow();
}
