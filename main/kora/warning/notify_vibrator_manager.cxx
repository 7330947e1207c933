#include "main/kora/warning/notify_vibrator_manager.h"

#include <iterator>

#include "main/kora/config/config_manager.h"
#include "main/kora/base/error_line.h"

namespace {

constexpr char kSourceName[] = "notify_vibrator_manager";

using SettingByte = uint8_t (*)(const calib_conf&);

// How a state vibrates. hold = times x (on + off of the pair) - minus, or
// the fixed hold without a pair.
struct StateRow {
  KORA_NOTIFY_STATE state;
  SettingByte enable;  // null: always enabled
  bool onlyWhenIdle;
  VIBRATOR_ACTION action;
  VIBRATOR_PRIORITY priority;
  VIBRATOR_PRIORITY priorityFromIdle;
  int pair;  // -1: fixed hold
  int times;
  int minus;
};

constexpr int kNoPair = -1;
constexpr int64_t kCompanionHold = 2000;

uint8_t AbsenceVibration(const calib_conf& c) { return c.Miscellaneous.drow_vibration; }
uint8_t DistractionVibration(const calib_conf& c) { return c.DSM.Distraction.Vibration; }
uint8_t HeaddownVibration(const calib_conf& c) { return c.DSM.Headdown.Vibration; }
uint8_t DrowsinessVibration(const calib_conf& c) { return c.DSM.Drowsiness.Vibration; }
uint8_t YawningVibration(const calib_conf& c) { return c.DSM.Yawning.Vibration; }
uint8_t SmokingVibration(const calib_conf& c) { return c.DSM.Smoking.Vibration; }
uint8_t PhoneVibration(const calib_conf& c) { return c.DSM.Phone.Vibration; }
uint8_t SeatbeltVibration(const calib_conf& c) { return c.DSM.Seatbelt.Vibration; }
uint8_t CameraBlockedVibration(const calib_conf& c) { return c.Miscellaneous.cam_blk_vibration; }

using P = NotifyVibratorManager;
const StateRow kStateRows[] = {
    {KORA_NOTIFY_ABSENCE, AbsenceVibration, true, VIBRATOR_ABSENCE, VIBRATOR_PRIORITY_SEATBELT,
     VIBRATOR_PRIORITY_SEATBELT, P::kPairAbsence, 2, 10},
    {KORA_NOTIFY_DISTRACTION_1, DistractionVibration, false, VIBRATOR_DISTRACTION, VIBRATOR_PRIORITY_DISTRACTION_1,
     VIBRATOR_PRIORITY_DISTRACTION_1, P::kPairDistraction, 1, 10},
    {KORA_NOTIFY_DISTRACTION_2, DistractionVibration, false, VIBRATOR_DISTRACTION, VIBRATOR_PRIORITY_DISTRACTION_2,
     VIBRATOR_PRIORITY_DISTRACTION_2, P::kPairDistraction, 1, 10},
    {KORA_NOTIFY_HEADDOWN_1, HeaddownVibration, false, VIBRATOR_DISTRACTION, VIBRATOR_PRIORITY_HEADDOWN_1,
     VIBRATOR_PRIORITY_HEADDOWN_1, P::kPairDistraction, 1, 10},
    {KORA_NOTIFY_HEADDOWN_2, HeaddownVibration, false, VIBRATOR_DISTRACTION, VIBRATOR_PRIORITY_HEADDOWN_2,
     VIBRATOR_PRIORITY_HEADDOWN_1, P::kPairDistraction, 1, 10},
    {KORA_NOTIFY_DROWSINESS_1, DrowsinessVibration, false, VIBRATOR_DROWSINESS, VIBRATOR_PRIORITY_DROWSINESS_1,
     VIBRATOR_PRIORITY_DROWSINESS_1, P::kPairDrowsiness, 1, 10},
    {KORA_NOTIFY_DROWSINESS_2, DrowsinessVibration, false, VIBRATOR_DROWSINESS, VIBRATOR_PRIORITY_DROWSINESS_2,
     VIBRATOR_PRIORITY_DROWSINESS_2, P::kPairDrowsiness, 1, 10},
    {KORA_NOTIFY_YAWNING_1, YawningVibration, false, VIBRATOR_YAWNING, VIBRATOR_PRIORITY_YAWNING_1,
     VIBRATOR_PRIORITY_YAWNING_1, P::kPairYawning, 2, 10},
    {KORA_NOTIFY_YAWNING_2, YawningVibration, false, VIBRATOR_YAWNING, VIBRATOR_PRIORITY_YAWNING_2,
     VIBRATOR_PRIORITY_YAWNING_2, P::kPairYawning, 2, 10},
    {KORA_NOTIFY_SMOKING, SmokingVibration, false, VIBRATOR_SMOKING, VIBRATOR_PRIORITY_SMOKING,
     VIBRATOR_PRIORITY_SMOKING, P::kPairSmoking, 1, 10},
    {KORA_NOTIFY_PHONE, PhoneVibration, false, VIBRATOR_PHONE, VIBRATOR_PRIORITY_PHONE, VIBRATOR_PRIORITY_PHONE,
     P::kPairPhone, 2, 10},
    {KORA_NOTIFY_SEATBELT, SeatbeltVibration, true, VIBRATOR_SEATBELT, VIBRATOR_PRIORITY_SEATBELT,
     VIBRATOR_PRIORITY_SEATBELT, P::kPairSeatbelt, 1, 0},
    {KORA_NOTIFY_CAMERA_BLOCKED, CameraBlockedVibration, true, VIBRATOR_CAMERA_BLOCKED,
     VIBRATOR_PRIORITY_CAMERA_BLOCKED, VIBRATOR_PRIORITY_CAMERA_BLOCKED, P::kPairCameraBlocked, 2, 10},
    {KORA_NOTIFY_COMPANION_1, nullptr, false, VIBRATOR_COMPANION_1, VIBRATOR_PRIORITY_COMPANION,
     VIBRATOR_PRIORITY_COMPANION, kNoPair, 0, 0},
    {KORA_NOTIFY_COMPANION_2, nullptr, false, VIBRATOR_COMPANION_2, VIBRATOR_PRIORITY_COMPANION,
     VIBRATOR_PRIORITY_COMPANION, kNoPair, 0, 0},
    {KORA_NOTIFY_COMPANION_3, nullptr, false, VIBRATOR_COMPANION_3, VIBRATOR_PRIORITY_COMPANION,
     VIBRATOR_PRIORITY_COMPANION, kNoPair, 0, 0},
    {KORA_NOTIFY_COMPANION_4, nullptr, false, VIBRATOR_COMPANION_4, VIBRATOR_PRIORITY_COMPANION,
     VIBRATOR_PRIORITY_COMPANION, kNoPair, 0, 0},
};

// The pattern source of each pair: the mode byte and the custom timer codes.
struct PairSource {
  uint8_t mode;
  int32_t onCode;
  int32_t offCode;
};

PairSource PairSourceOf(const calib_conf& c, int pair) {
  const CalibDsm& d = c.DSM;
  const CalibMiscellaneous& m = c.Miscellaneous;
  switch (pair) {
    case P::kPairDrowsiness: return {d.Drowsiness.Vibration, d.drow_vibration_on, d.drow_vibration_off};
    case P::kPairDistraction: return {d.Distraction.Vibration, d.dist_vibration_on, d.dist_vibration_off};
    case P::kPairYawning: return {d.Yawning.Vibration, d.yawn_vibration_on, d.yawn_vibration_off};
    case P::kPairPhone: return {d.Phone.Vibration, d.phone_vibration_on, d.phone_vibration_off};
    case P::kPairSmoking: return {d.Smoking.Vibration, d.smoke_vibration_on, d.smoke_vibration_off};
    case P::kPairSeatbelt: return {d.Seatbelt.Vibration, d.seatbelt_vibration_on, d.seatbelt_vibration_off};
    case P::kPairCameraBlocked: return {m.cam_blk_vibration, m.cam_blk_vibration_on, m.cam_blk_vibration_off};
    default: return {m.drow_vibration, m.drow_vibration_on, m.drow_vibration_off};
  }
}

// Custom timer codes: on 300 ms for code 0, off 0 ms; 500 ms x code for
// codes 1 to 6; other codes leave that half as it is.
constexpr int32_t kMaxTimerCode = 6;
constexpr uint32_t kCodeStep = 500;
constexpr uint32_t kOnForCodeZero = 300;

void ApplyCode(int32_t code, uint32_t zeroValue, uint32_t* value) {
  if (code == 0) {
    *value = zeroValue;
  } else if (code >= 1 && code <= kMaxTimerCode) {
    *value = kCodeStep * static_cast<uint32_t>(code);
  }
}

NotifyVibratorManager::Pair PairFor(const PairSource& source) {
  NotifyVibratorManager::Pair pair{0, 0};
  switch (source.mode) {
    case 1: return {300, 200};
    case 2: return {1000, 500};
    case 3: return {2000, 500};
    case 4:
      ApplyCode(source.onCode, kOnForCodeZero, &pair.on);
      ApplyCode(source.offCode, 0, &pair.off);
      return pair;
    default: return pair;
  }
}

// The double pulses of the companion patterns 7, 8 and 9 (ms): the first
// off after the start, the second pulse after that off, the end after the
// start. A thread that looks late gives each step late rather than leaving
// one out: every step after the first off is due its on-time distance after
// the step before it was given, so the second pulse and the end keep their
// order and lengths however late the first off came.
struct DoublePulse {
  VIBRATOR_ACTION action;
  int64_t firstOff;
  int64_t secondShot;
  int64_t end;

  // On time, the second pulse comes no later than the end (pattern 8's
  // comes after its end and is never given).
  bool HasSecondPulse() const { return firstOff + secondShot <= end; }
  // The end, counted from the last step before it.
  int64_t EndAfterLastStep() const { return end - firstOff - (HasSecondPulse() ? secondShot : 0); }
};
const DoublePulse kDoublePulses[] = {
    {VIBRATOR_COMPANION_2, 250, 500, 1000},
    {VIBRATOR_COMPANION_3, 1000, 1000, 1100},
    {VIBRATOR_COMPANION_4, 350, 300, 950},
};

const DoublePulse* DoublePulseOf(VIBRATOR_ACTION action) {
  for (const DoublePulse& pulse : kDoublePulses) {
    if (pulse.action == action) return &pulse;
  }
  return nullptr;
}

// The pair an action plays, or -1.
int PairOfAction(VIBRATOR_ACTION action) {
  switch (action) {
    case VIBRATOR_DROWSINESS: return P::kPairDrowsiness;
    case VIBRATOR_DISTRACTION: return P::kPairDistraction;
    case VIBRATOR_PHONE: return P::kPairPhone;
    case VIBRATOR_SMOKING: return P::kPairSmoking;
    case VIBRATOR_YAWNING: return P::kPairYawning;
    case VIBRATOR_CAMERA_BLOCKED: return P::kPairCameraBlocked;
    case VIBRATOR_ABSENCE: return P::kPairAbsence;
    case VIBRATOR_SEATBELT: return P::kPairSeatbelt;
    default: return kNoPair;
  }
}

bool IsCompanionShot(VIBRATOR_ACTION action) {
  return action >= VIBRATOR_COMPANION_1 && action <= VIBRATOR_COMPANION_4;
}

// States that start nothing: taken, they leave the running action as it is.
bool AsksNothingOfTheMotor(KORA_NOTIFY_STATE state) {
  return state == KORA_NOTIFY_NONE || state == KORA_NOTIFY_CALIBRATION || state == KORA_NOTIFY_NO_WARNING;
}

int64_t ElapsedMs(Clock::SteadyTime from, Clock::SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

NotifyVibratorManager::NotifyVibratorManager() : mClock(Clock::System()), mLock("") { OnCreate(); }

NotifyVibratorManager::NotifyVibratorManager(NotifyVibrator::CommandSender sender, const Clock& clock)
    : mClock(clock), mVibrator(std::move(sender), clock), mLock("") {
  OnCreate();
}

NotifyVibratorManager::~NotifyVibratorManager() {
  ThreadStop();
  StopUntilExit();
  SwitchOffForGood();
}

void NotifyVibratorManager::SwitchOffForGood() {
  if (!mSwitchedOff.exchange(true)) mVibrator.Off();
}

void NotifyVibratorManager::SwitchOffAgain() {
  mSwitchedOff.store(true);
  mVibrator.Off();
}

int NotifyVibratorManager::OnCreate() {
  SetClassname("NotifyVibratorMTh");
  LoadPairs();
  return 0;
}

void NotifyVibratorManager::OnDestroy() { ThreadStop(); }

void NotifyVibratorManager::ThreadStop() {
  {
    std::lock_guard<Lock> lock(mLock);
    DeviceThread::ThreadStop();
  }
  mWake.notify_all();
}

void NotifyVibratorManager::LoadPairs() {
  const calib_conf conf = *ConfigManager::Instance()->GetCalibConf();
  std::lock_guard<Lock> lock(mLock);
  for (int pair = 0; pair < kPairs; ++pair) mPairs[pair] = PairFor(PairSourceOf(conf, pair));
}

void NotifyVibratorManager::SetVibratorState(KORA_NOTIFY_STATE state) {
  {
    std::lock_guard<Lock> lock(mLock);
    // The warning pass posts every second, most often a state that asks
    // nothing: it must not take the place of a warning the thread has not
    // taken yet (a starved thread would never switch the motor on for it).
    if (mPosted && AsksNothingOfTheMotor(state)) return;
    std::optional<Clock::SteadyTime>* last = nullptr;
    std::chrono::milliseconds window{0};
    switch (state) {
      case KORA_NOTIFY_PHONE: last = &mLastPhone; window = kPhoneWindow; break;
      case KORA_NOTIFY_SMOKING: last = &mLastSmoking; window = kSmokingWindow; break;
      case KORA_NOTIFY_SEATBELT: last = &mLastSeatbelt; window = kSeatbeltWindow; break;
      default: break;
    }
    if (last != nullptr) {
      const Clock::SteadyTime now = mClock.SteadyNow();
      // The first such state is always taken.
      if (last->has_value() && now - **last < window) return;
      *last = now;
    }
    mState = state;
    mPosted = true;
  }
  mWake.notify_all();
}

void NotifyVibratorManager::ProcessVibratorState(VIBRATOR_ACTION& action, int& count, VIBRATOR_PRIORITY& priority) {
  if (AsksNothingOfTheMotor(mState)) return;
  const StateRow* row = nullptr;
  for (const StateRow& candidate : kStateRows) {
    if (candidate.state == mState) row = &candidate;
  }
  if (row == nullptr) {
    KORA_ERROR_LINE(kSourceName, "unsupported vibrator status %d", static_cast<int>(mState));
    return;
  }
  if (row->enable != nullptr && row->enable(*ConfigManager::Instance()->GetCalibConf()) == 0) return;
  const bool idle = count < 1;
  if (!idle && (row->onlyWhenIdle || row->priority <= priority)) return;

  action = row->action;
  priority = idle ? row->priorityFromIdle : row->priority;
  if (row->pair == kNoPair) {
    mHoldTime = kCompanionHold;
  } else {
    const Pair& pair = mPairs[row->pair];
    mHoldTime = row->times * (static_cast<int64_t>(pair.on) + pair.off) - row->minus;
  }
  // Head down level 2 from idle keeps the count; every other new action
  // starts its pulses anew.
  if (!(row->state == KORA_NOTIFY_HEADDOWN_2 && idle)) count = 0;
  mFirstOff = -1;
  mSecondShot = -1;
}

void NotifyVibratorManager::ProcessVibratorAction(VIBRATOR_ACTION action, int& count, Clock::SteadyTime& start) {
  const int pair = PairOfAction(action);
  if (pair != kNoPair) {
    if (count == 0) {
      mCalls.push_back({Call::kOn, mPairs[pair]});
      ++count;
      start = mClock.SteadyNow();
    }
  } else if (IsCompanionShot(action)) {
    if (count == 0) {
      count = 1;
      mCalls.push_back({Call::kShot, {0, 0}});
      start = mClock.SteadyNow();
    }
  } else if (count != 0) {
    mCalls.push_back({Call::kOff, {0, 0}});
    count = 0;
  }
}

void NotifyVibratorManager::EndAction() {
  // A state posted meanwhile is still to be taken.
  if (!mPosted) mState = KORA_NOTIFY_NONE;
  mAction = VIBRATOR_IDLE;
  mPriority = VIBRATOR_PRIORITY_NONE;
  mFirstOff = -1;
  mSecondShot = -1;
  ProcessVibratorAction(mAction, mCount, mStart);
}

void NotifyVibratorManager::Tick() {
  {
    std::lock_guard<Lock> lock(mLock);
    if (mCount >= 1) {
      const int64_t elapsed = ElapsedMs(mStart, mClock.SteadyNow());
      const DoublePulse* pulse = DoublePulseOf(mAction);
      if (pulse == nullptr) {
        // A hold of 0 or less (a {0, 0} pair) ends at once.
        if (mHoldTime <= 0 || elapsed > mHoldTime) EndAction();
      } else if (mFirstOff < 0) {
        if (elapsed >= pulse->firstOff) {
          mCalls.push_back({Call::kShotOff, {0, 0}});
          mFirstOff = elapsed;
        }
      } else if (pulse->HasSecondPulse() && mSecondShot < 0) {
        if (elapsed - mFirstOff >= pulse->secondShot) {
          mCalls.push_back({Call::kShot, {0, 0}});
          mSecondShot = elapsed;
        }
      } else if (elapsed - (mSecondShot >= 0 ? mSecondShot : mFirstOff) > pulse->EndAfterLastStep()) {
        mCalls.push_back({Call::kShotOff, {0, 0}});
        EndAction();
      }
    }
  }
  Send(TakeCalls());
}

void NotifyVibratorManager::ProcessPosted() {
  {
    std::lock_guard<Lock> lock(mLock);
    if (!mPosted) return;
    mPosted = false;
    ProcessVibratorState(mAction, mCount, mPriority);
    ProcessVibratorAction(mAction, mCount, mStart);
  }
  Send(TakeCalls());
}

std::vector<NotifyVibratorManager::Call> NotifyVibratorManager::TakeCalls() {
  std::lock_guard<Lock> lock(mLock);
  std::vector<Call> calls;
  calls.swap(mCalls);
  return calls;
}

void NotifyVibratorManager::Send(const std::vector<Call>& calls) {
  for (const Call& call : calls) {
    switch (call.kind) {
      case Call::kOn: mVibrator.On(call.pair.on, call.pair.off); break;
      case Call::kOff: mVibrator.Off(); break;
      case Call::kShot: mVibrator.ZUNAShot(); break;
      case Call::kShotOff: mVibrator.ZUNAOff(0); break;
    }
  }
}

void NotifyVibratorManager::Run() {
  while (!IsStopping()) {
    Tick();
    bool posted = false;
    {
      std::unique_lock<Lock> lock(mLock);
      posted = mWake.wait_for(lock, kTick, [this] { return mPosted || IsStopping(); });
    }
    if (IsStopping()) break;
    if (posted) ProcessPosted();
  }
  // A shut-down only tells the thread to stop: the motor must not go on
  // pulsing (its trigger left at "timer") until the power goes.
  SwitchOffForGood();
}

NotifyVibratorManager::Pair NotifyVibratorManager::GetPair(int index) {
  std::lock_guard<Lock> lock(mLock);
  return index >= 0 && index < kPairs ? mPairs[index] : Pair{0, 0};
}

VIBRATOR_ACTION NotifyVibratorManager::GetAction() {
  std::lock_guard<Lock> lock(mLock);
  return mAction;
}

VIBRATOR_PRIORITY NotifyVibratorManager::GetPriority() {
  std::lock_guard<Lock> lock(mLock);
  return mPriority;
}

int64_t NotifyVibratorManager::GetHoldTime() {
  std::lock_guard<Lock> lock(mLock);
  return mHoldTime;
}
