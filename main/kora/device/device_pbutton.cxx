#include "main/kora/device/device_pbutton.h"

#include <fcntl.h>
#include <unistd.h>

#include "main/kora/base/device_debug.h"
#include "platform/path_root.h"

namespace {
constexpr char kClassName[] = "device_pbutton.cxx";
}  // namespace

DevicePButton::DevicePButton() { OnCreate(); }

DevicePButton::~DevicePButton() = default;

int DevicePButton::OnCreate() {
  SetClassname(kClassName);
  const std::string path = PathRoot::Resolve(kSwitchFile);
  char text[3] = {};
  ssize_t length = -1;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    length = read(fd, text, 2);
    close(fd);
  }
  if (length <= 0) {
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "%s:%s:%d: error: init paino switch failure%s\n", kClassName, "DevicePButton", __LINE__, "");
    return -1;
  }
  // Up to two decimal digits; reading stops at the first other character.
  unsigned value = 0;
  for (ssize_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  static const unsigned kSpeeds[4] = {7, 2, 5, 0};
  mSensitivity = value & 0x1;
  mSpeed = kSpeeds[(value >> 1) & 0x3];
  mVolume = (value >> 3) & 0x1;
  return 0;
}
