// Owns one descriptor of a device node opened through DeviceNodes (a real
// node or its stand-in) and closes it the same way.
#ifndef MAIN_KORA_NODE_FD_H_
#define MAIN_KORA_NODE_FD_H_

#include <utility>

#include "platform/device_nodes.h"

class NodeFd {
 public:
  NodeFd() = default;
  explicit NodeFd(int fd) : mFd(fd) {}
  ~NodeFd() { Reset(); }

  NodeFd(NodeFd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
  NodeFd& operator=(NodeFd&& other) noexcept {
    if (this != &other) {
      Reset();
      mFd = std::exchange(other.mFd, -1);
    }
    return *this;
  }
  NodeFd(const NodeFd&) = delete;
  NodeFd& operator=(const NodeFd&) = delete;

  // Opens the node (a device path such as "/dev/disp"); false on failure.
  bool Open(const char* devicePath, int flags) {
    Reset();
    mFd = DeviceNodes::Open(devicePath, flags);
    return mFd >= 0;
  }
  int get() const { return mFd; }
  bool valid() const { return mFd >= 0; }
  void Reset() {
    if (mFd >= 0) DeviceNodes::Close(std::exchange(mFd, -1));
  }

 private:
  int mFd = -1;
};

#endif  // MAIN_KORA_NODE_FD_H_
