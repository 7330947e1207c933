/*
 * Reads the button input device on an InputDeviceThread given 100 ms. OnReceive decodes each read
 * into input events. An EV_MSC event records its value and, for codes 1 to 3, the key. A later
 * EV_SYN then calls the callback with both when each is positive and a callback is set.
 */
#include "main/kora/device/device_button.h"

#include <unistd.h>

#include "main/kora/base/device_debug.h"
#include "main/kora/device/device_input.h"

DeviceButton::DeviceButton(const Clock& clock) : InputDeviceThread("device_button", std::chrono::milliseconds(100), clock) {
  OnCreate();
}

// Delegates first, so the device is opened before mMode is set.
DeviceButton::DeviceButton(int mode, const Clock& clock) : DeviceButton(clock) { mMode = mode; }

DeviceButton::~DeviceButton() { OnDestroy(); }

int DeviceButton::OnCreate() {
  SetClassname("DeviceButton");
  Open(kDeviceName);
  return 0;
}

void DeviceButton::OnDestroy() {
  // The thread is stopped before the callback is cleared and the device closed, so OnReceive no
  // longer runs while they go.
  StopUntilExit();
  mCallback = nullptr;
  Close();
}

void DeviceButton::OnReceive() {
  uint8_t buffer[kEventsPerRead * InputEvents::kRecordSize];
  const ssize_t length = read(mFd, buffer, sizeof(buffer));
  if (length <= 0) {
    DeviceDebug::Print(DeviceDebug::White, "len: %d%s\n", static_cast<int>(length), "");
    return;
  }
  // Both start at -1 on each read, so a sync without a preceding EV_MSC in the same read calls
  // nothing.
  int key = -1;
  int value = -1;
  for (const InputEvent& event : InputEvents::Decode(buffer, static_cast<size_t>(length))) {
    if (event.type == EV_MSC) {
      value = event.value;
      if (event.code >= 1 && event.code <= 3) key = event.code;
    } else if (event.type == EV_SYN && key > 0 && value > 0 && mCallback) {
      mCallback(key, value);
    }
  }
}
