/*
 * Switches the thermal sensor on through its sysfs enable file, then opens the input device by
 * name. Each poll reads up to two input records, keeps the latest temperature and publishes it to
 * the shared board state at every sync event. The alarm check follows every read that returned
 * data, so the callback repeats for as long as the sensor stays hot.
 */
#include "main/kora/device/device_thermal.h"

#include <unistd.h>

#include "main/kora/base/device_debug.h"
#include "main/kora/device/device_input.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/shell_quote.h"
#include "platform/path_root.h"

DeviceThermal::DeviceThermal(const Clock& clock)
    : InputDeviceThread("device_thermal", std::chrono::milliseconds(250), clock) {
  OnCreate();
}

DeviceThermal::~DeviceThermal() { OnDestroy(); }

int DeviceThermal::OnCreate() {
  SetClassname("DeviceThermal");
  DeviceRunner runner;
  // The enable path is resolved under the platform root and shell-quoted before it goes into the
  // echo command.
  runner.Run("echo 1 > %s", ShellQuote(PathRoot::Resolve(kEnablePath)).c_str());
  Open(kDeviceName);
  return 0;
}

void DeviceThermal::OnDestroy() {
  // The thread is stopped before the callback is cleared and the descriptor closed, so OnReceive
  // is not running while these change.
  StopUntilExit();
  mCallback = nullptr;
  Close();
}

void DeviceThermal::OnReceive() {
  uint8_t buffer[kEventsPerRead * InputEvents::kRecordSize];
  const ssize_t length = read(mFd, buffer, sizeof(buffer));
  if (length <= 0) return;
  for (const InputEvent& event : InputEvents::Decode(buffer, static_cast<size_t>(length))) {
    if (event.type == EV_ABS && event.code == ABS_MISC) {
      mTemperature = event.value;
    } else if (event.type == EV_SYN) {
      if (SharedData* board = SharedManager::Board()) {
        // The board byte holds 0 to 255, so a reading of -5 is stored as 0 and 300 as 255.
        board->ThermalState.store(static_cast<uint8_t>(mTemperature < 0 ? 0 : (mTemperature > 255 ? 255 : mTemperature)));
      }
      DeviceDebug::Print(DeviceDebug::White, "thermal: %d%s\n", mTemperature, "");
    }
  }
  // Checked once per read, after all decoded events, using the last value seen even when no sync
  // event arrived.
  if (mTemperature >= kAlarmDegrees && mCallback) mCallback(1);
}
