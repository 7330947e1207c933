/*
 * Finds a Linux input device by the name it reports, and converts between the raw kernel
 * input_event records a read returns and the InputEvent fields (type, code, value).
 */
#include "main/kora/device/device_input.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string>

#include "main/kora/base/device_debug.h"
#include "platform/device_nodes.h"
#include "platform/path_root.h"

namespace {
constexpr char kInputFolder[] = "/dev/input";
constexpr size_t kNameSize = 256;
}  // namespace

int DC_OpenInputDevice(DeviceString name) {
  DIR* folder = opendir(PathRoot::Resolve(kInputFolder).c_str());
  if (folder == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string path = std::string(kInputFolder) + "/" + entry->d_name;
    const int fd = DeviceNodes::Open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    // The buffer is zeroed and the ioctl is given one byte less than its size, so the name read
    // back is always NUL-terminated.
    char deviceName[kNameSize] = {};
    if (DeviceNodes::Ioctl(fd, EVIOCGNAME(sizeof(deviceName) - 1), deviceName) >= 0 &&
        std::strcmp(name.c_str(), deviceName) == 0) {
      DeviceDebug::Print(DeviceDebug::White, "Found: %s (%s)%s\n", path.c_str(), deviceName, "");
      // The search stops at the first match, whose descriptor stays open for the caller; each
      // other descriptor opened is closed.
      found = fd;
      break;
    }
    DeviceNodes::Close(fd);
  }
  closedir(folder);
  return found;
}

std::vector<InputEvent> InputEvents::Decode(const uint8_t* data, size_t length) {
  std::vector<InputEvent> events;
  if (data == nullptr) return events;
  // Only whole records are decoded. For example, a length of two and a half records yields two
  // events.
  for (size_t at = 0; at + kRecordSize <= length; at += kRecordSize) {
    InputEvent event;
    // Fields are copied by offset so the byte buffer need not be aligned for struct input_event.
    std::memcpy(&event.type, data + at + offsetof(struct input_event, type), sizeof(event.type));
    std::memcpy(&event.code, data + at + offsetof(struct input_event, code), sizeof(event.code));
    std::memcpy(&event.value, data + at + offsetof(struct input_event, value), sizeof(event.value));
    events.push_back(event);
  }
  return events;
}

void InputEvents::Encode(const InputEvent& event, uint8_t (&out)[kRecordSize]) {
  // Zeroing first leaves the record's time fields at 0.
  std::memset(out, 0, sizeof(out));
  std::memcpy(out + offsetof(struct input_event, type), &event.type, sizeof(event.type));
  std::memcpy(out + offsetof(struct input_event, code), &event.code, sizeof(event.code));
  std::memcpy(out + offsetof(struct input_event, value), &event.value, sizeof(event.value));
}
