// RService: the device's service thread "RService". Once a second, or
// earlier when woken, a pass drives the service state (start-up diagnosis,
// normal operation, firmware update from the SD card, reboot), chooses the
// monitoring operation mode and hands it to the shared state board and the
// monitoring bridge, watches the SD card, decides driver absence, turns
// button and device events into actions, stores face-capture and
// face-compare results, and ends by handing the mode and the diagnosis word
// to the warning thread (NotifyManager::Process). Its creation registers the
// D-Bus methods of the live media server (service_dbus.h).
//
// A pass holds the service lock from its start to its end; mode requests,
// capture results and wake-ups take the same lock, so they wait for a
// running pass. Device events, buttons and results arrive on other threads
// and only set flags or records before waking the thread. Neighbouring
// subsystems are reached through Neighbours (neighbours.h).
#ifndef MAIN_KORA_RSERVICE_H_
#define MAIN_KORA_RSERVICE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/second_ticker.h"
#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/warning/notify_types.h"

class NotifyManager;
class SharedData;
class SysUpdate;
namespace boost {
class shared_mutex;
}  // namespace boost

// What a device event reports (SetDeviceEventStatus).
enum __device_event_type : int {
  DEVICE_EVENT_SD_READY = 1,     // SD card ready at start-up
  DEVICE_EVENT_SD_REMOVED = 2,
  DEVICE_EVENT_SD_ACK = 3,       // SD event that is only acknowledged
  DEVICE_EVENT_SD_INVALID = 4,
  DEVICE_EVENT_SHOCK = 6,        // G-sensor
  DEVICE_EVENT_POWER_OFF = 7,    // power-off request
  DEVICE_EVENT_THERMAL = 8,      // over-temperature
  DEVICE_EVENT_SD_INSERTED = 9,
};

class RService : public DeviceThread {
 public:
  // Diagnosis bits that are failures (4 camera, 8 GPS, 16 CAN or
  // micro-controller, 32 SD, 64 Wi-Fi) and the wider set that keeps the word
  // from being cleared.
  static constexpr uint32_t kFailureBits = 0x7C;
  static constexpr uint32_t kLatchedBits = 0xFC;
  static constexpr size_t kFaceNameSize = 16;
  static constexpr std::chrono::seconds kPassInterval{1};
  static constexpr std::chrono::seconds kAbsenceGrace{30};

  // Zeroes the members, diagnosis word 1, then OnCreate. Times absence on
  // `clock`. Hands the passes to `notify`, or (null) to the warning thread
  // of the device when it exists.
  explicit RService(const Clock& clock = Clock::System(), NotifyManager* notify = nullptr);
  ~RService() override;

  RService(const RService&) = delete;
  RService& operator=(const RService&) = delete;

  // Class name "RService", the firmware updater, the serial model, the
  // D-Bus methods.
  int OnCreate() override;
  // Deletes the firmware updater.
  void OnDestroy() override;
  // Sets the stop flag and wakes Run.
  void ThreadStop() override;
  void Run() override;
  // Acts on a pending button event (the argument is not used).
  virtual void ButtonEvent(bool);

  // --- Calls of other threads -----------------------------------------------
  // The mode to take after the next pass; 3 also marks the camera set-up as
  // requested by a client. Logs "operation mode N requested".
  void RequestDSMOperationMode(DSM_OPERATION_MODE mode);
  // Non-zero bits are ORed in; 0 clears the word unless a bit of
  // kLatchedBits is set. Safe from any thread.
  void SetDiagnosisFlag(uint32_t bits);
  uint32_t GetDiagnosisFlag() const { return mDiagnosis.load(); }
  void SetDeviceEventStatus(__device_event_type event);
  void SetButtonStatus(int key, int value);
  // A DsmServiceResult of the monitoring bridge (kind 3 face captured, 4
  // face compared), or null after a monitoring result; wakes the thread.
  void SetResultData(void* result);
  void SetCaptureModeFromApp(bool fromApp);
  // The name for the next capture from the app: up to 16 bytes.
  void SetFaceName(char* name);
  // Posts a notification state to the sound manager, once.
  virtual void NotifySound(KORA_NOTIFY_STATE state);
  // The sound-level button, to the sound manager.
  virtual void ToggleSoundLevel();
  // Ends the media servers, announces the reboot and asks for it.
  void RequestReboot();
  // Whether the vehicle moves at the detection speed (never below 3).
  bool DetectSpeed();
  // Starts the camera set-up by the button, or ends it.
  void SwapDetectSetupMode();

  // The inputs of the mode selection and what it keeps between passes.
  struct ModeInputs {
    uint8_t usb;         // USB network link
    bool client;         // a calibration client is active
    bool login;          // calibration login
    bool setupComplete;  // no speed sensor, or the initial set-up stored
    bool setupPending;   // a camera set-up was started
    DSM_OPERATION_MODE current;
  };
  struct ModeLatch {
    uint8_t lastUsb = 0;
    bool once = false;  // the calibration was shown once during a set-up
  };
  // A pending camera set-up selects 3, an active calibration client 2
  // (during an unfinished set-up only once, then 3), otherwise 1; a capture
  // (4) stays.
  static DSM_OPERATION_MODE SelectMode(const ModeInputs& in, ModeLatch& latch);

  // --- One pass, for tests driving the thread by hand -------------------------
  // Runs the body of one loop pass under the service lock.
  void ServicePass();
  DSM_OPERATION_MODE GetOperationMode();
  SERVICE_STATE GetServiceState();
  int GetSetupState();
  bool IsCapturePending() const { return mCapturePending.load(); }

 private:
  using ServiceLock = C11Mutex<std::mutex>;

  // The pass; the caller holds mLock.
  void Pass();
  void ReserveOPMode();
  void ProcessDSMOpMode(int mode);
  DSM_OPERATION_MODE ModeSelect();
  void CalibrationSetup();
  // 0 lets the pass go on with the mode selection, 1 ends it.
  int CheckSDState();
  void SetDeviceEvt(__device_event_type event);
  void SaveGaze();
  void UpdateAbsence();
  void WriteAbsence(bool absent);
  void OnFaceCaptureResult();
  void OnFaceCompareResult(int index);
  void SetButtonEvt(int key, int value);
  // 1 with the pending event in key and value, 0 when none is pending.
  int GetButtonEvt(uint32_t& key, uint32_t& value);
  void CheckAppConnect();
  void FetchDbus();
  void Wake();
  NotifyManager* Notify() const;
  // Sets the save flag of the snapshot saver for the current mode.
  void UpdateSaveFlag();

  // In the order of the device's record.
  std::atomic<int> mLastResultKind{0};
  DSM_OPERATION_MODE mOperationMode = DSM_OPERATION_NONE;
  int mPreviousMode = 0;
  int mRequestedMode = 0;  // -1: none pending
  std::atomic<bool> mCapturePending{false};
  std::unique_ptr<SysUpdate> mUpdater;
  bool mButtonPending = false;  // mButtonLock
  bool mCaptureFromApp = false;
  char mFaceName[kFaceNameSize] = {};  // not always terminated
  uint32_t mButtonKey = 0;    // mButtonLock
  uint32_t mButtonValue = 0;  // mButtonLock
  SERVICE_STATE mNextState = SERVICE_STATE(0);
  int mSerialModel = 0;
  std::atomic<bool> mSdReady{false};
  std::atomic<bool> mSdAcknowledge{false};
  std::atomic<bool> mSdRemoved{false};
  std::atomic<bool> mSdInvalid{false};
  std::atomic<uint32_t> mDiagnosis{1};
  bool mUpdateMode = false;
  int mSetupState = 0;  // 0 none, 1 by the button, 2 requested by a client
  Clock::SteadyTime mTimeReference;
  std::unique_ptr<boost::shared_mutex> mButtonLock;
  ServiceLock mLock;
  std::condition_variable_any mWake;

  // Kept across passes (one service exists, so they are its members).
  const Clock& mClock;
  NotifyManager* const mNotify;
  bool mWakePending = false;       // mLock
  bool mLastPhoneConnected = false;
  ModeLatch mModeLatch;
  bool mSdSeen = false;
  int mSdDetected = 0;
  uint32_t mSdRebootReason = 0;    // bit 1 removed, bit 16 invalid
  int mSdRebootSeconds = 0;
  SecondTicker mSdRebootTicker;
  int mLastOuterBoxType = 0;
  bool mAbsenceEntered = false;
  bool mAbsenceGraceOver = false;
  bool mNoFace = false;
};

#endif  // MAIN_KORA_RSERVICE_H_
