// DeviceManager: owns the board devices of kora7. Its creation opens the
// board driver, reads the board and camera-detection flags, creates the
// uevent listener, the buttons, the GPS receiver (with its start-up test),
// the G-sensor, the SD card and the thermal sensor, has the Wi-Fi module
// manager started, and wires each device's callback to the service thread
// or the shared state board. Start-up runs the self-test of the SD card, the
// GPS and the camera (Diagnosis_PreTest); the thread "DeivceMTh" watches the
// camera once a second in the Vidori fleet configuration.
//
// The callbacks run on the device threads; RService and SharedData lock for
// themselves. Shut-down stops the thread and the devices (ThreadStop); the
// destructor joins and deletes them.
#ifndef MAIN_KORA_DEVICE_MANAGER_H_
#define MAIN_KORA_DEVICE_MANAGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/device/camera_watch.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_string.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/device/shock_detector.h"
#include "main/kora/base/singleton.h"

class DeviceButton;
class DeviceGps;
class DeviceGsensor;
class DeviceSdcard;
class DeviceThermal;
class DeviceUevent;
class RService;

class DeviceManager : public DeviceThread, public Singleton<DeviceManager> {
 public:
  // Camera detection flags.
  static constexpr uint32_t kMainCamera = 0x01;
  static constexpr uint32_t kIncabinCamera = 0x02;
  static constexpr uint32_t kFullHd = 0x10;
  // Diagnosis bits of the self-test.
  static constexpr uint32_t kDiagRunning = 2;
  static constexpr uint32_t kDiagCamera = 4;
  static constexpr uint32_t kDiagGps = 8;
  static constexpr uint32_t kDiagSdCard = 32;
  // Camera re-initialisations per process: attempts while the count is at
  // most this.
  static constexpr unsigned kMaxCameraRetry = 4;
  static constexpr const char* kCameraIdPath = "/sys/devices/vexar_device.20/misc/vexar/camid";
  static constexpr const char* kRunPath = "/sys/class/misc/vexar/run";

  // Creates and wires everything (OnCreate). `clock` paces the waits and
  // times the shocks; the thread looks at the camera once per `watchPeriod`.
  explicit DeviceManager(const Clock& clock = Clock::System(),
                         std::chrono::milliseconds watchPeriod = std::chrono::seconds(1));
  ~DeviceManager() override;

  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  int OnCreate() override;
  // Stops and joins the devices, deletes them and closes the board driver.
  void OnDestroy() override;
  // Sets the stop flag, wakes Run, and stops every device thread.
  void ThreadStop() override;
  void Run() override;

  // The start-up self-test, given whether the camera was found.
  void Diagnosis_PreTest(bool cameraOk);

  // 1 px2089k, 2 pi6008k, 3 tp2826c, 0 other (the camera id line).
  unsigned GetCameraID();
  // Reads the flags again (request 'M' 8); on failure prints "flag : FAIL"
  // and keeps the old value. Returns -1 in both cases.
  int TP2826UpdateDetFlag();
  // The live camera-signal word (request 'M' 13); 0 when the call fails.
  int TP2826CheckDetFlag();
  // The stored flags, without side effects.
  uint32_t TP2826GetDetFlag() const { return mDetFlags; }
  // Reason 0: re-initialises the camera decoder (at most five times).
  int CameraInitRetry(int reason);

  void SendColdStart();
  void SendHotStart();
  // Asks the service thread for a power-off (device event 7).
  void DeviceReboot();
  void ReqReboot();
  // The recorder found the card unusable (device event 4).
  void SDInvalidNotify();

  // Device callbacks.
  int onUeventCallback(DeviceString name, int value);
  int onChangeSDCard(bool inserted, DeviceString device);
  void onButtonCallback(int key, int state);
  void onGsensorCallback(int x, int y, int z);
  void onThermalCallback(int alarm);
  void onGpsCallback(double speed, double course, double latitude, double longitude, int satellites, bool fix);

  // Read-outs.
  int GetSDStatus() const { return mSDStatus.load(); }
  int GetShockThreshold() const { return mShock.GetThreshold(); }
  uint32_t GetBoardFlags() const { return mBoardFlags; }
  DeviceSdcard* GetSdcard() const { return mSdcard.get(); }
  DeviceGps* GetGps() const { return mGps.get(); }
  DeviceUevent* GetUevent() const { return mUevent.get(); }

 private:
  RService* Service();
  // The first line of the camera id file, through the command runner.
  DeviceString CameraIdLine();
  void CreateDevices();
  void WatchCamera();

  const Clock& mClock;
  const std::chrono::milliseconds mWatchPeriod;
  std::unique_ptr<DeviceUevent> mUevent;
  std::unique_ptr<DeviceButton> mButton;
  std::unique_ptr<DeviceGps> mGps;
  std::unique_ptr<DeviceGsensor> mGsensor;
  std::unique_ptr<DeviceSdcard> mSdcard;
  std::unique_ptr<DeviceThermal> mThermal;
  std::atomic<unsigned> mCameraRetry{0};
  unsigned mLastSpeed = 0;
  double mLastLatitude = 0.0;
  double mLastLongitude = 0.0;
  std::atomic<bool> mGpsFix{false};
  ShockDetector mShock;
  std::mutex mShockMutex;
  uint32_t mDetFlags = 0;
  std::atomic<int> mSDStatus{-1};
  uint32_t mBoardFlags = 0;
  bool mModuleOpen = false;
  CameraWatch mCameraWatch;
  C11Mutex<std::mutex> mMutex;
  std::condition_variable mWake;
};

#endif  // MAIN_KORA_DEVICE_MANAGER_H_
