// DeviceUevent: listens to the kernel's device events on the thread
// "DeviceUevent" and acts on a few: a camera decoder reporting a lost or
// broken input asks for a camera re-initialisation, and the board driver's
// power-off notice (ignition off) becomes a power-off request. Started only
// after a passed start-up self-test.
#ifndef MAIN_KORA_DEVICE_UEVENT_H_
#define MAIN_KORA_DEVICE_UEVENT_H_

#include <functional>

#include "main/kora/base/device_string.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/device/uevent_message.h"

class DeviceUevent : public DeviceThread {
 public:
  using SdCallback = std::function<int(bool, DeviceString)>;
  using CameraCallback = std::function<int(int)>;
  using UeventCallback = std::function<int(DeviceString, int)>;
  static constexpr int kPollMs = 100;

  DeviceUevent();
  ~DeviceUevent() override;

  int OnCreate() override;
  void OnDestroy() override;
  void Run() override;
  // Acts on the current message.
  void Parse();
  void InitResult() { mMessage.Clear(); }

  // Bound by the owner; the SD-card callback is held, never called here.
  void SetSdCallback(SdCallback callback) { mSdCallback = std::move(callback); }
  void SetCameraCallback(CameraCallback callback) { mCameraCallback = std::move(callback); }
  void SetUeventCallback(UeventCallback callback) { mUeventCallback = std::move(callback); }

  // The current message (Parse acts on it).
  UeventMessage& Message() { return mMessage; }

 private:
  void Camera(int reason);
  void Disconnected();

  SdCallback mSdCallback;
  CameraCallback mCameraCallback;
  UeventCallback mUeventCallback;
  int mFd = -1;
  UeventMessage mMessage;
  char mBuffer[UeventMessage::kMaxLength] = {};
};

#endif  // MAIN_KORA_DEVICE_UEVENT_H_
