/*
 * Samples the acceleration sensor every kPeriod on its own thread. OnCreate identifies the chip
 * over I2C, and OnReceive asks the board driver for three raw axis values, converts them with
 * ToMilliG and passes them to the callback. ThreadStop wakes Run's timed wait so a stop takes
 * effect without waiting out the period.
 */
#include "main/kora/device/device_gsensor.h"

#include "main/kora/device/vexar_module.h"

constexpr std::chrono::milliseconds DeviceGsensor::kPeriod;

namespace {
constexpr uint32_t kI2cBus = 3;
// Chips 1 and 2 answer at 0x30 register 0x00; chip 3 at 0x1C register 0x0F.
constexpr uint32_t kFirstAddress = 0x30;
constexpr uint32_t kSecondAddress = 0x1C;
}  // namespace

DeviceGsensor::DeviceGsensor() { OnCreate(); }

DeviceGsensor::~DeviceGsensor() { OnDestroy(); }

int DeviceGsensor::OnCreate() {
  SetClassname("DeviceGsensorTh");
  const uint32_t first = Vexar_I2C_READ8(kI2cBus, kFirstAddress, 0x00);
  // Any answer not listed leaves chip 0, and OnReceive then reads nothing.
  if (first == 0x03 || first == 0xF9) {
    mChip = 1;
  } else if (first == 0xFA) {
    mChip = 2;
  } else {
    const uint32_t second = Vexar_I2C_READ8(kI2cBus, kSecondAddress, 0x0F);
    mChip = second == 0x35 || second == 0x07 || second == 0x08 ? 3 : 0;
  }
  return 0;
}

void DeviceGsensor::OnDestroy() {
  StopUntilExit();
  mCallback = nullptr;
}

void DeviceGsensor::ThreadStop() {
  {
    // Setting the stop flag under the mutex keeps Run's wait predicate from missing it between its
    // check and its sleep.
    std::lock_guard<std::mutex> lock(mMutex);
    DeviceThread::ThreadStop();
  }
  mWake.notify_all();
}

// Sign-extends the raw value and then scales it, truncating toward zero. On chip 1 it is 10 bits,
// so 0x3FF gives -1 and then -7. On the other chips it is 12 bits, so 0x800 gives -2048 and then
// -3891.
int DeviceGsensor::ToMilliG(uint32_t raw, int chip) {
  if (chip == 1) {
    int value = static_cast<int>(raw & 0x3FF);
    if ((value & 0x200) != 0) value -= 0x400;
    return static_cast<int>(value * 7.8);
  }
  int value = static_cast<int>(raw & 0xFFF);
  if ((value & 0x800) != 0) value -= 0x1000;
  return static_cast<int>(value * 1.9);
}

void DeviceGsensor::OnReceive() {
  if (mChip == 0) return;
  uint32_t raw[3] = {};
  if (Vexar_IOCTL(VEXAR_IOC_GSENSOR, raw) < 0) return;
  if (mCallback) mCallback(ToMilliG(raw[0], mChip), ToMilliG(raw[1], mChip), ToMilliG(raw[2], mChip));
}

void DeviceGsensor::Run() {
  while (!mStop.load()) {
    OnReceive();
    std::unique_lock<std::mutex> lock(mMutex);
    mWake.wait_for(lock, kPeriod, [this] { return mStop.load(); });
  }
}
