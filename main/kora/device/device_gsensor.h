// DeviceGsensor: the acceleration sensor behind the board driver, read by
// the thread "DeviceGsensorTh" every 100 ms (request 'M' 4: three raw axis
// values) and handed to the callback in milli-g. The chip is identified over
// I2C bus 3 at creation: 1 and 2 (10- and 12-bit, address 0x30), 3 (12-bit,
// address 0x1C), 0 none (nothing is read).
#ifndef MAIN_KORA_DEVICE_GSENSOR_H_
#define MAIN_KORA_DEVICE_GSENSOR_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "main/kora/base/device_string.h"
#include "main/kora/base/device_thread.h"

class DeviceGsensor : public DeviceThread {
 public:
  using Callback = std::function<void(int, int, int)>;
  static constexpr std::chrono::milliseconds kPeriod{100};

  DeviceGsensor();
  ~DeviceGsensor() override;

  int OnCreate() override;
  void OnDestroy() override;
  void ThreadStop() override;
  void Run() override;
  // One sample to the callback (nothing without a chip or when the request
  // fails).
  void OnReceive();

  // The sensor is the board driver's: there is no input device to open.
  int Open(DeviceString) { return -1; }
  void Close() {}

  void SetCallback(Callback callback) { mCallback = std::move(callback); }
  int GetChip() const { return mChip; }
  // milli-g of a raw axis value of a chip.
  static int ToMilliG(uint32_t raw, int chip);

 private:
  Callback mCallback;
  int mChip = 0;
  std::mutex mMutex;
  std::condition_variable mWake;
};

#endif  // MAIN_KORA_DEVICE_GSENSOR_H_
