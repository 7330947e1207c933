/*
 * Reads the board's DIP switch file once, at construction, and splits its decimal value into the
 * three settings the getters return; a failed read logs an error and leaves all three at zero.
 */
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

bool DevicePButton::ReadSwitches(unsigned* value) {
  const std::string path = PathRoot::Resolve(kSwitchFile);
  char text[3] = {};
  ssize_t length = -1;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    length = read(fd, text, 2);
    close(fd);
  }
  if (length <= 0) return false;
  // Up to two decimal digits; reading stops at the first other character.
  unsigned number = 0;
  // Example: the text "13" gives 13, and "7\n" gives 7 because the newline ends the loop.
  for (ssize_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) number = number * 10 + (text[i] - '0');
  *value = number;
  return true;
}

int DevicePButton::OnCreate() {
  SetClassname(kClassName);
  unsigned value = 0;
  if (!ReadSwitches(&value)) {
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "%s:%s:%d: error: init paino switch failure%s\n", kClassName, "DevicePButton", __LINE__, "");
    return -1;
  }
  // Example: value 13 (binary 1101) gives sensitivity 1, speed index (13 >> 1) & 3 = 2 and so
  // speed 5, and volume (13 >> 3) & 1 = 1.
  static const unsigned kSpeeds[4] = {7, 2, 5, 0};
  mSensitivity = value & 0x1;
  mSpeed = kSpeeds[(value >> 1) & 0x3];
  mVolume = (value >> 3) & 0x1;
  return 0;
}
