// DeviceButton: the board's push buttons, the input device named "vexar",
// read by the thread "DeviceButton" (100 ms poll). A key press arrives as
// EV_MSC (code 1 to 3 = the key, value = the state) closed by EV_SYN; the
// callback gets (key, state) for presses only (releases carry state 0).
#ifndef MAIN_KORA_DEVICE_BUTTON_H_
#define MAIN_KORA_DEVICE_BUTTON_H_

#include <functional>

#include "main/kora/device/input_device_thread.h"

class DeviceButton : public InputDeviceThread {
 public:
  using Callback = std::function<void(int, int)>;
  static constexpr const char* kDeviceName = "vexar";
  static constexpr int kEventsPerRead = 4;

  explicit DeviceButton(const Clock& clock = Clock::System());
  // The factory test's buttons: `mode` is kept with the object (nothing
  // reads it); otherwise as above.
  explicit DeviceButton(int mode, const Clock& clock = Clock::System());
  ~DeviceButton() override;

  int OnCreate() override;
  void OnDestroy() override;
  void OnReceive() override;

  void SetCallback(Callback callback) { mCallback = std::move(callback); }
  int GetMode() const { return mMode; }

 private:
  Callback mCallback;
  int mMode = 0;
};

#endif  // MAIN_KORA_DEVICE_BUTTON_H_
