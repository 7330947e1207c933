// NotifyVibratorManager: the thread "NotifyVibratorMTh" that turns warning
// states into vibration actions: a pulse pattern from the settings, a
// priority (a running action gives way only to a higher number) and a hold
// time after which the motor stops. Companion-camera states play short
// one-shot pulses, some of them twice; a late look delays a pulse of such a
// pattern, never drops it.
//
// The thread looks at the running action every 50 ms (Tick) and takes each
// posted state once (ProcessPosted). It decides under its lock and sends the
// motor's commands after releasing it, so a poster never waits for the
// command executor.
#ifndef MAIN_KORA_NOTIFY_VIBRATOR_MANAGER_H_
#define MAIN_KORA_NOTIFY_VIBRATOR_MANAGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/warning/notify_types.h"
#include "main/kora/warning/notify_vibrator.h"
#include "main/kora/base/singleton.h"

class NotifyVibratorManager : public DeviceThread, public Singleton<NotifyVibratorManager> {
 public:
  struct Pair {
    uint32_t on;   // ms
    uint32_t off;  // ms
  };
  enum PairIndex : int {
    kPairDrowsiness = 0,
    kPairDistraction = 1,
    kPairYawning = 2,
    kPairPhone = 3,
    kPairSmoking = 4,
    kPairSeatbelt = 5,
    kPairCameraBlocked = 6,
    kPairAbsence = 7,
    kPairs = 8,
  };

  static constexpr std::chrono::milliseconds kTick{50};
  static constexpr std::chrono::milliseconds kPhoneWindow{30000};
  static constexpr std::chrono::milliseconds kSmokingWindow{5000};
  static constexpr std::chrono::milliseconds kSeatbeltWindow{5000};
  static constexpr int64_t kInitialHold = 2000;

  // The motor through the command runner, on the system clock.
  NotifyVibratorManager();
  // The motor through `vibrator`'s sender; actions timed on `clock`.
  NotifyVibratorManager(NotifyVibrator::CommandSender sender, const Clock& clock);
  // Stops the thread and switches the motor off (the thread does so itself
  // when it stops).
  ~NotifyVibratorManager() override;

  // Switches the motor off for good unless that was done already. The
  // shut-down calls it once the thread ended, so that a manager whose thread
  // never ran (a shut-down during the start-up) leaves the motor off then,
  // not at the process's end.
  void SwitchOffForGood();
  // Switches the motor off even if its thread did or is doing so: the
  // shut-down's own command when the thread is still in a pass after the
  // join's bound, since that thread's commands are refused once the
  // shut-down ends.
  void SwitchOffAgain();

  NotifyVibratorManager(const NotifyVibratorManager&) = delete;
  NotifyVibratorManager& operator=(const NotifyVibratorManager&) = delete;

  int OnCreate() override;
  void OnDestroy() override;
  void ThreadStop() override;
  void Run() override;

  // Posts a state; phone, smoking and seat-belt states within their window
  // after the last accepted one are dropped, and so is a state that asks
  // nothing of the motor while a post is not yet taken.
  void SetVibratorState(KORA_NOTIFY_STATE state);

  // One look at the running action: ends it after its hold time, plays the
  // double pulses. The thread calls it every 50 ms.
  void Tick();
  // Takes the posted state, if any, into the action. The thread calls it
  // when woken by a post.
  void ProcessPosted();

  // For inspection.
  Pair GetPair(int index);
  VIBRATOR_ACTION GetAction();
  VIBRATOR_PRIORITY GetPriority();
  int64_t GetHoldTime();

 private:
  using Lock = C11Mutex<std::mutex>;

  // A motor call decided under the lock, sent after it.
  struct Call {
    enum Kind { kOn, kOff, kShot, kShotOff } kind;
    Pair pair;
  };

  void LoadPairs();
  // Under the lock: the action the posted state asks for.
  void ProcessVibratorState(VIBRATOR_ACTION& action, int& count, VIBRATOR_PRIORITY& priority);
  // Under the lock: starts or stops the motor for an action (the motor's
  // calls are collected and sent after the lock).
  void ProcessVibratorAction(VIBRATOR_ACTION action, int& count, Clock::SteadyTime& start);
  // Ends the running action (the motor off).
  void EndAction();
  // Sends the calls collected under the lock.
  void Send(const std::vector<Call>& calls);
  std::vector<Call> TakeCalls();

  const Clock& mClock;
  NotifyVibrator mVibrator;
  KORA_NOTIFY_STATE mState = KORA_NOTIFY_NONE;  // the posted state
  bool mPosted = false;                          // a post not yet taken
  std::optional<Clock::SteadyTime> mLastPhone;
  std::optional<Clock::SteadyTime> mLastSmoking;
  std::optional<Clock::SteadyTime> mLastSeatbelt;
  Pair mPairs[kPairs] = {};
  int64_t mHoldTime = kInitialHold;  // ms; signed: a short pair gives <= 0
  VIBRATOR_ACTION mAction = VIBRATOR_IDLE;
  VIBRATOR_PRIORITY mPriority = VIBRATOR_PRIORITY_NONE;
  int mCount = 0;
  Clock::SteadyTime mStart{};
  // Double pulses: elapsed ms at the first off and at the second pulse
  // (-1: not given yet).
  int64_t mFirstOff = -1;
  int64_t mSecondShot = -1;
  std::vector<Call> mCalls;
  // The motor was switched off for good (the thread's end or the
  // destructor, whichever comes first).
  std::atomic<bool> mSwitchedOff{false};
  Lock mLock;
  std::condition_variable_any mWake;
};

#endif  // MAIN_KORA_NOTIFY_VIBRATOR_MANAGER_H_
