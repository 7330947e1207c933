/*
 * Runs a background loop that powers a Wi-Fi module on request, detects its dongle type, starts it
 * in its configured role and then keeps checking the link. It powers the module down after an idle
 * period with no reason to stay on. Other threads signal through atomics (power-on request, IP
 * conflict, stop) and then notify mWake, which ends the loop's periodic wait early. In station
 * role, once the link is reported and DHCP has succeeded, the station's address range is checked
 * against the other interfaces; a conflict stops the station, and while the conflict flag stays
 * set the station role is left alone.
 */
#include "main/kora/device/device_wifi_manager.h"

#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/config/secret_settings.h"
#include "main/kora/device/vexar_module.h"
#include "main/kora/net/device_wifi.h"
#include "main/kora/net/net_nic.h"
#include "main/kora/service/rservice.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

namespace {

constexpr char kSourceName[] = "device_wifi_manager";

// The interfaces whose address ranges must not meet the station's.
constexpr const char* kConflictInterfaces[] = {"wlan0", "usb0", "eth0"};

}  // namespace

// Starts as station with the link already marked as reported, so conflict checks wait only for
// DHCP; the other constructor starts with it false and waits for notify code 0.
DeviceWiFiManager::DeviceWiFiManager() : mRole(kRoleStation), mClock(Clock::System()), mLinkReported(true) {
  OnCreate();
}

DeviceWiFiManager::DeviceWiFiManager(int role, const Clock& clock, std::unique_ptr<DeviceWifi> wifi)
    : mRole(role), mClock(clock), mLinkReported(false), mWifi(std::move(wifi)) {
  OnCreate();
}

DeviceWiFiManager::~DeviceWiFiManager() { OnDestroy(); }

int DeviceWiFiManager::OnCreate() {
  SetClassname(kThreadName);
  // Looks up the service at call time; when there is none, the diagnosis bits are dropped.
  mDiagnosis = [](uint32_t bits) {
    if (RService* service = ServiceFactory::Instance()->GetService()) service->SetDiagnosisFlag(bits);
  };
  // A Wi-Fi object passed in is used as it is; otherwise one is created on the same clock.
  if (!mWifi) mWifi = std::make_unique<DeviceWifi>(mClock);
  SetSerial();
  return 0;
}

void DeviceWiFiManager::SetSerial() {
  // The SSID is the device serial number formatted by the config manager.
  char serial[ConfigManager::kSerialFormatSize] = {};
  ConfigManager::Instance()->GetSerialFormatString(serial);
  mWifi->SetSSID(serial);
}

void DeviceWiFiManager::RequestOnWiFi() {
  mPowerOnRequest.store(true);
  mWake.notify_all();
}

void DeviceWiFiManager::SetIpConflict(bool conflict) {
  mIpConflict.store(conflict);
  if (!conflict) return;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mConflictStopPending.store(true);
  }
  mWake.notify_all();
}

void DeviceWiFiManager::onWifiCallback(int code) {
  // Code 1 and code 2 are the DHCP result, and code 0 marks the link as reported; any other code
  // is ignored.
  switch (code) {
    case 1:
      DeviceDebug::Print(DeviceDebug::White, "DHCP SUCCESS%s\n", "");
      mDhcpSuccess.store(true);
      break;
    case 2:
      DeviceDebug::Print(DeviceDebug::White, "DHCP FAIL%s\n", "");
      mDhcpSuccess.store(false);
      break;
    case 0:
      mLinkReported.store(true);
      break;
    default:
      break;
  }
}

void DeviceWiFiManager::ThreadStop() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop.store(true, std::memory_order_release);
  }
  mWake.notify_all();
}

// ThreadStop wakes a loop blocked on mWake so StopUntilExit does not wait out a whole interval;
// the Wi-Fi object is stopped and destroyed only after the thread has exited.
void DeviceWiFiManager::OnDestroy() {
  ThreadStop();
  StopUntilExit();
  if (mWifi) {
    mWifi->Stop();
    mWifi->OnDestroy();
    mWifi.reset();
  }
}

void DeviceWiFiManager::Run() {
  while (!mStop.load(std::memory_order_acquire)) {
    ProcessWifiCheck();
    IPConflictCheck();
    std::unique_lock<std::mutex> lock(mMutex);
    // Waits up to kCheckInterval, returning early when stopped, when a conflict stop is pending or
    // when power-on is requested.
    mWake.wait_for(lock, kCheckInterval, [this] {
      return mStop.load(std::memory_order_acquire) || mConflictStopPending.load() || mPowerOnRequest.load();
    });
  }
}

// The reasons to stay on are a connected phone, calibration mode or the ZUNACalib flag; with no
// board there is no reason.
bool DeviceWiFiManager::HasReasonToStayOn() const {
  const SharedData* board = SharedManager::Board();
  if (board == nullptr) return false;
  return board->GetSmartPhoneConnected() || board->GetOperationMode() == DSM_OPERATION_CALIBRATION ||
         board->ZUNACalib.load(std::memory_order_relaxed);
}

void DeviceWiFiManager::PowerModule(bool on) {
  int value = on ? 1 : 0;
  if (Vexar_IOCTL(VEXAR_IOC_WIFI_CHECK, &value) < 0) {
    KORA_ERROR_LINE(kSourceName, "Wi-Fi module power %s failed", on ? "on" : "off");
  }
}

void DeviceWiFiManager::StopForConflict() {
  // The exchange gives one Stop for each SetIpConflict(true).
  if (mConflictStopPending.exchange(false)) mWifi->Stop();
}

void DeviceWiFiManager::StartRole() {
  mWifi->SetNotifyCallback([this](int code) { onWifiCallback(code); });
  if (mRole == kRoleStation) {
    mWifi->SetClientSSID(SecretSettings::WifiStationSsid(), SecretSettings::WifiStationKey());
  }
  mWifi->Start(mRole);
  mRoleStarted = true;
}

void DeviceWiFiManager::ProcessWifiCheck() {
  StopForConflict();
  // Once the detection attempts run out, this returns before handling anything else, power-on
  // requests included; only the conflict stop above still runs.
  if (mDongleChecksLeft <= 0) return;
  const Clock::SteadyTime now = mClock.SteadyNow();
  // A power-on request restarts the idle timer and, if the module is off, powers it and waits
  // kPowerSettle before it is used; with no request and the module off, nothing happens.
  if (mPowerOnRequest.exchange(false)) {
    mReasonTime = now;
    if (!mModulePowered) {
      PowerModule(true);
      mClock.SleepFor(kPowerSettle);
      mModulePowered = true;
    }
  } else if (!mModulePowered) {
    return;
  }

  if (HasReasonToStayOn()) {
    mReasonTime = mClock.SteadyNow();
  } else if (mClock.SteadyNow() - mReasonTime >= kIdlePowerOff) {
    mWifi->Stop();
    PowerModule(false);
    mDongleType = 0;
    mModulePowered = false;
    mRoleStarted = false;
    return;
  }

  // Each failed detection uses up one attempt; the attempt that reaches zero logs and reports
  // kDiagWifiMissing, after which the early return above stops all further checks. A success
  // restores the full count.
  if (mDongleType == 0) {
    mDongleType = mWifi->CheckDongleType();
    if (mDongleType == 0) {
      if (--mDongleChecksLeft <= 0) {
        KORA_ERROR_LINE(kSourceName, "no Wi-Fi module found");
        if (mDiagnosis) mDiagnosis(kDiagWifiMissing);
      }
      return;
    }
    mDongleChecksLeft = kDongleChecks;
  }

  switch (mRole) {
    case kRoleStation:
      // While a conflict is flagged, the station is neither started nor checked.
      if (mIpConflict.load()) return;
      if (!mRoleStarted) {
        StartRole();
      } else {
        mWifi->CheckClientLink();
      }
      break;
    case kRoleDirect:
      if (!mRoleStarted) {
        StartRole();
      } else {
        mWifi->CheckDirectWifi();
      }
      break;
    default:
      // Other roles are started once and get no periodic check.
      if (!mRoleStarted) StartRole();
      break;
  }
}

void DeviceWiFiManager::IPConflictCheck() {
  // Runs only in station role, after the link is reported and DHCP has succeeded, and only while
  // no conflict is flagged yet.
  if (!mLinkReported.load() || !mDhcpSuccess.load() || mRole != kRoleStation || mIpConflict.load()) return;
  // Checks the three listed interfaces; a non-zero result is treated as a conflict.
  if (net_mask_conflict_check(kConflictInterfaces, 3) == 0) return;
  mIpConflict.store(true);
  mWifi->Stop();
}
