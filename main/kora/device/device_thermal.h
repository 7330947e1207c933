// DeviceThermal: the SoC's thermal sensor, the input device named
// "sunxi-ths", read by the thread "DeviceThermal" (250 ms poll). EV_ABS /
// ABS_MISC carries the temperature in degrees Celsius; each EV_SYN stores it
// in the board's thermal byte. A read that ends at 121 degrees or more calls
// the alarm callback with 1.
#ifndef MAIN_KORA_DEVICE_THERMAL_H_
#define MAIN_KORA_DEVICE_THERMAL_H_

#include <functional>

#include "main/kora/device/input_device_thread.h"

class DeviceThermal : public InputDeviceThread {
 public:
  using Callback = std::function<void(int)>;
  static constexpr const char* kDeviceName = "sunxi-ths";
  static constexpr const char* kEnablePath = "/sys/class/input/input0/enable";
  static constexpr int kAlarmDegrees = 121;
  static constexpr int kEventsPerRead = 2;

  explicit DeviceThermal(const Clock& clock = Clock::System());
  ~DeviceThermal() override;

  int OnCreate() override;
  void OnDestroy() override;
  void OnReceive() override;

  void SetCallback(Callback callback) { mCallback = std::move(callback); }
  int GetTemperature() const { return mTemperature; }

 private:
  Callback mCallback;
  int mTemperature = 0;
};

#endif  // MAIN_KORA_DEVICE_THERMAL_H_
