// NotifyLedsManager: the thread "notify_leds_manager" that shows the device
// state on the red and green status LEDs behind the board driver. A state
// maps to a pattern and a period; a steady pattern is written once per
// change, a blinking one (2, 5, 8) is toggled every period.
//
// The LED pair is written with the driver's LED request as {red, green},
// 0 lighting an LED and 1 switching it off.
#ifndef MAIN_KORA_NOTIFY_LEDS_MANAGER_H_
#define MAIN_KORA_NOTIFY_LEDS_MANAGER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/warning/notify_types.h"
#include "main/kora/base/singleton.h"

class NotifyLedsManager : public DeviceThread, public Singleton<NotifyLedsManager> {
 public:
  // The LED request's argument.
  struct LedValue {
    uint32_t red;
    uint32_t green;
  };
  static constexpr uint32_t kLit = 0;
  static constexpr uint32_t kDark = 1;

  // Opens the board driver as one of its users.
  NotifyLedsManager();
  // Stops the thread, then releases the driver.
  ~NotifyLedsManager() override;

  NotifyLedsManager(const NotifyLedsManager&) = delete;
  NotifyLedsManager& operator=(const NotifyLedsManager&) = delete;

  int OnCreate() override;
  void OnDestroy() override;
  void ThreadStop() override;
  void Run() override;

  // Nothing when `state` is the current one.
  void SetLedState(KORA_DEVICE_STATE state);

  KORA_DEVICE_STATE GetLedState();
  KORA_LED_PATTERN GetPattern();
  std::chrono::milliseconds GetPeriod();
  // The value last written.
  LedValue GetValue();

 private:
  using Lock = C11Mutex<std::mutex>;

  // Applies the pattern to the value and writes it. Lock held.
  void ledPerform();

  KORA_DEVICE_STATE mState = KORA_DEVICE_STATE_1;
  KORA_LED_PATTERN mPattern = KORA_LED_ALL_ON;
  bool mChanged = true;
  std::chrono::milliseconds mPeriod{100};
  LedValue mValue{kLit, kLit};
  bool mModuleOpen = false;
  Lock mLock;
  std::condition_variable_any mWake;
};

#endif  // MAIN_KORA_NOTIFY_LEDS_MANAGER_H_
