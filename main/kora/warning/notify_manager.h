// NotifyManager: the warning thread "NotifyMTh". Once a second the service
// thread hands it the operation mode and the diagnosis word with Process,
// which also sets the LED state and asks for one pass of the thread. A pass
// reads the algorithm's results from the shared state board, chooses one
// warning state by a fixed priority list, has it recorded and photographed
// (WarningEvidence) and raises it by sound and vibration, subject to a speed
// gate and repeat rules; it also runs the covered-lens alarm, the speeding
// prompt and the sounds of the other operation modes.
//
// The manager starts and ends the sound, LED and vibrator threads (through
// NotifyOutputs). Every time rule runs on the given clock's steady time; the
// first alarm of each kind is never held back.
//
// Process and the pass hold the manager's lock, so Process waits for a
// running pass; the thread otherwise sleeps on its condition (300 ms at most,
// to notice a stop request).
#ifndef MAIN_KORA_NOTIFY_MANAGER_H_
#define MAIN_KORA_NOTIFY_MANAGER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/warning/notify_outputs.h"
#include "main/kora/warning/notify_types.h"
#include "main/kora/base/singleton.h"
#include "main/kora/warning/warning_evidence.h"

class SharedData;

class NotifyManager : public DeviceThread, public Singleton<NotifyManager> {
 public:
  static constexpr std::chrono::milliseconds kIdleWait{300};
  static constexpr double kMphToKmh = 1.6093444978925633;
  // A speed the warnings never reach: no kind is enabled.
  static constexpr int kNoWarnSpeed = 256;
  // Speeding prompts are at least this far apart.
  static constexpr std::chrono::microseconds kSpeedingGap{2999999};
  static constexpr const char* kSpeedingSound = "/kora7/res/sound/WARN/9000.wav";
  static constexpr int kSpeedingVolume = 128;

  // The device's: the managers' singletons, the system clock.
  NotifyManager();
  // Drives `outputs` (owned by the caller) on `clock`.
  NotifyManager(NotifyOutputs& outputs, const Clock& clock);
  ~NotifyManager() override;

  NotifyManager(const NotifyManager&) = delete;
  NotifyManager& operator=(const NotifyManager&) = delete;

  // Names the thread, starts the three output threads, copies the settings,
  // and computes the speed limit and the warning speed.
  int OnCreate() override;
  // Stops and joins the thread, then the three output threads, and deletes
  // their managers.
  void OnDestroy() override;
  // Sets the stop flag, wakes the thread and asks the output threads to
  // stop; it does not wait for a pass in progress.
  void ThreadStop() override;
  void Run() override;

  // The service thread's once-a-second call.
  void Process(DSM_OPERATION_MODE mode, unsigned diag);
  // The thread's pass when Process asked for one (the thread calls it when
  // woken; tests call it instead of starting the thread). True when a pass
  // ran.
  bool RunPendingPass();
  // A vibration pattern asked for by the companion camera.
  void VibratorOn(KORA_NOTIFY_STATE state);
  // From the service thread: kind 1 absence, 2 shock.
  void SendSnapshotFromService(int kind);

  // The priority list (built once, from the Enable settings, when the
  // thread starts or before the first pass).
  void BuildPriorityList();

  // For inspection.
  int GetSpeedLimit();
  int GetWarnSpeed();
  std::vector<uint64_t> GetPriorityList();

  // The speed limit (km/h) of a speed_limit code and limit_fillout in the
  // speed unit (1 = mph); 0 = off.
  static int SpeedLimitFor(int code, int fillout, int unit);

 private:
  using Lock = C11Mutex<std::mutex>;
  using Stamp = std::optional<Clock::SteadyTime>;

  // The lock is held.
  void FillPriorityList();
  // One pass; the lock is held.
  void Pass(SharedData& board);
  void ProcessDetect(SharedData& board);
  void ProcessFaceCompare();
  void ProcessNone();
  void ProcessCalibration();
  void ProcessCameraSetup(const SharedData& board);
  void ProcessDiagnosis();
  void ProcessPsrPfid(SharedData& board);
  // Clears the bits of kinds whose warning is disabled.
  void AdjustWarnCase(uint32_t& event, uint32_t& psr) const;
  void SetStateByFlag(uint64_t mask);
  void CheckAbsence(const SharedData& board);
  void CheckSeatbelt(SharedData& board);
  void NotifyUserAlram(KORA_NOTIFY_STATE state, const SharedData& board);
  bool CheckZeroSpeed(KORA_NOTIFY_STATE state, const SharedData& board) const;
  int ProcessDoSpeedLowCheck(const SharedData& board) const;
  int WarningSpeed(const SharedData& board) const;
  void ProcessCoveredState(const SharedData& board);
  // The covered lens's snapshot, vibration and clip.
  void CoveredEvidence();
  void ProcessSpeeding(const SharedData& board);
  bool Elapsed(const Stamp& stamp, std::chrono::nanoseconds interval) const;
  bool IsVss() const;
  bool NoSendSnapshotFaceID() const;

  NotifyOutputs& mOutputs;
  const Clock& mClock;
  DSM_OPERATION_MODE mMode = DSM_OPERATION_DETECT;
  KORA_NOTIFY_STATE mState = KORA_NOTIFY_NONE;
  uint32_t mLevel2Latch = 0;  // 0x1 drowsiness, 0x2 distraction, 0x4 head down
  uint32_t mDiag = 1;
  WarningEvidence mEvidence;
  int mWarnSpeed = 0;
  std::vector<uint64_t> mPriority;
  bool mPriorityBuilt = false;
  Lock mLock;
  std::condition_variable_any mWake;
  bool mPending = false;  // Process asked for a pass
  Stamp mLastAbsenceAlarm;
  unsigned mSpeed = 0;
  int mSpeedLimit = 0;
  bool mYawnOnce = false;
  bool mAbsenceLatch = false;
  bool mVidoriStatusPending = false;  // the last status message failed
  bool mLastTestMode = false;
  bool mLastCovered = false;
  Stamp mLastCoveredAlarm;
  Stamp mLastSpeeding;
};

#endif  // MAIN_KORA_NOTIFY_MANAGER_H_
