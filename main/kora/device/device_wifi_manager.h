// DeviceWiFiManager (thread "DeviceWiFiMTh", Singleton<DeviceWiFiManager>,
// created with the bridged access point's role by DeviceManager through
// Neighbours): decides when the USB Wi-Fi module is powered and in which
// role DeviceWifi runs it. A request (start-up, a button press) powers the
// module (board driver request 'M' 11); once the dongle is recognised the
// role starts (0 bridged access point, 1 station, 2 Wi-Fi Direct); 300 s
// without a reason to stay on (a smartphone connected, calibration, a
// companion camera in calibration) stop the role and power the module off.
// A dongle missed by 20 checks in a row sets diagnosis bit 64 and ends the
// checks; a station whose address range collides with another interface's
// is stopped for good.
//
// Run checks every 500 ms on its own thread, where DeviceWifi is used;
// RequestOnWiFi and SetIpConflict from other threads only set flags and
// wake it.
#ifndef MAIN_KORA_DEVICE_WIFI_MANAGER_H_
#define MAIN_KORA_DEVICE_WIFI_MANAGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/net/device_wifi.h"

class DeviceWiFiManager : public DeviceThread, public Singleton<DeviceWiFiManager> {
 public:
  static constexpr const char* kThreadName = "DeviceWiFiMTh";
  static constexpr int kRoleBridgeAp = 0;
  static constexpr int kRoleStation = 1;
  static constexpr int kRoleDirect = 2;
  static constexpr std::chrono::milliseconds kCheckInterval{500};
  static constexpr std::chrono::milliseconds kPowerSettle{500};
  static constexpr std::chrono::seconds kIdlePowerOff{300};
  static constexpr int kDongleChecks = 20;
  static constexpr uint32_t kDiagWifiMissing = 64;

  using DiagnosisReporter = std::function<void(uint32_t)>;

  // The station role.
  DeviceWiFiManager();
  // `wifi` null: a DeviceWifi of its own on `clock`. `clock` times the
  // idle power-off and paces the waits of a check.
  explicit DeviceWiFiManager(int role, const Clock& clock = Clock::System(), std::unique_ptr<DeviceWifi> wifi = nullptr);
  ~DeviceWiFiManager() override;

  DeviceWiFiManager(const DeviceWiFiManager&) = delete;
  DeviceWiFiManager& operator=(const DeviceWiFiManager&) = delete;

  int OnCreate() override;
  // The access point's name from the box's serial number.
  void SetSerial();
  void RequestOnWiFi();
  // Stores the flag; with a conflict the role is stopped (on the thread).
  void SetIpConflict(bool conflict);
  void onWifiCallback(int code);
  void ThreadStop() override;
  void OnDestroy() override;
  void Run() override;

  void ProcessWifiCheck();
  void IPConflictCheck();

  // Where bit 64 goes (default: the service thread's diagnosis).
  void SetDiagnosisReporter(DiagnosisReporter reporter) { mDiagnosis = std::move(reporter); }

  DeviceWifi* GetWifi() const { return mWifi.get(); }
  bool IsModulePowered() const { return mModulePowered; }
  bool IsRoleStarted() const { return mRoleStarted; }
  bool ChecksEnded() const { return mDongleChecksLeft <= 0; }
  bool HasIpConflict() const { return mIpConflict.load(); }
  bool IsDhcpSuccess() const { return mDhcpSuccess.load(); }

 private:
  bool HasReasonToStayOn() const;
  void PowerModule(bool on);
  void StartRole();
  // Stops the role when SetIpConflict asked for it.
  void StopForConflict();

  const int mRole;
  const Clock& mClock;
  std::atomic<bool> mIpConflict{false};
  std::atomic<bool> mDhcpSuccess{false};
  std::atomic<bool> mLinkReported;
  std::atomic<bool> mPowerOnRequest{true};
  std::atomic<bool> mConflictStopPending{false};
  std::unique_ptr<DeviceWifi> mWifi;
  C11Mutex<std::mutex> mMutex;
  std::condition_variable mWake;
  DiagnosisReporter mDiagnosis;

  // The check's state.
  Clock::SteadyTime mReasonTime{};
  bool mModulePowered = false;
  int mDongleType = 0;
  bool mRoleStarted = false;
  int mDongleChecksLeft = kDongleChecks;
};

#endif  // MAIN_KORA_DEVICE_WIFI_MANAGER_H_
