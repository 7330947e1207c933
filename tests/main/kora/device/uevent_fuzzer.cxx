// Any bytes as one received uevent record, then the listener's actions on
// it (callbacks bound, socket not opened).
#include <cstddef>
#include <cstdint>

#include "main/kora/device/device_uevent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DeviceUevent* listener = [] {
    auto* l = new DeviceUevent();
    l->SetCameraCallback([](int) { return 0; });
    l->SetUeventCallback([](DeviceString, int) { return 0; });
    return l;
  }();
  if (size > UeventMessage::kMaxLength) size = UeventMessage::kMaxLength;
  listener->Message().Parse(reinterpret_cast<const char*>(data), size);
  listener->Parse();
  return 0;
}
