/*
 * Serves an input event node of the simulated board. Open remembers the last component of the path
 * and opens the host FIFO. Ioctl answers only the read form of EVIOCGNAME, whatever buffer size
 * the request encodes, from the name file under the root.
 */
#include "platform/input_node.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/path_root.h"

int InputNode::Open(const std::string& hostPath, int /*flags*/) {
  const size_t slash = hostPath.rfind('/');
  // The final component, such as "event3", names the device's folder under /sys/class/input.
  mEventName = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
  return open(hostPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

int InputNode::Ioctl(unsigned long request, void* arg) {
  const unsigned long nameRequest = EVIOCGNAME(0);
  // Type, number and direction are compared but the size is not, since EVIOCGNAME(len) encodes the
  // caller's buffer length.
  if (_IOC_TYPE(request) != _IOC_TYPE(nameRequest) || _IOC_NR(request) != _IOC_NR(nameRequest) ||
      _IOC_DIR(request) != _IOC_READ) {
    errno = ENOTTY;
    return -1;
  }
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  std::ifstream file(PathRoot::Resolve("/sys/class/input/" + mEventName + "/device/name"));
  std::string name;
  if (!file || !std::getline(file, name)) {
    errno = ENOENT;
    return -1;
  }
  // As the kernel: at most the buffer's size, the terminator included when
  // it fits; the number of bytes copied.
  const size_t size = _IOC_SIZE(request);
  // Example: for the name "keys", a 3-byte buffer receives 3 bytes and no terminator, while a
  // 16-byte buffer receives 5.
  const size_t copied = name.size() + 1 < size ? name.size() + 1 : size;
  std::memcpy(arg, name.c_str(), copied);
  return static_cast<int>(copied);
}
