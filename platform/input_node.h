// Stand-in for a Linux input device node /dev/input/eventN of the simulated
// board: a FIFO under the root into which peers write the kernel's
// input_event records. It is opened read-write and non-blocking, so the
// reader never sees the end of a writer. EVIOCGNAME answers the device's
// name from <root>/sys/class/input/eventN/device/name, where the kernel
// shows it; other requests fail with ENOTTY.
#ifndef PLATFORM_INPUT_NODE_H_
#define PLATFORM_INPUT_NODE_H_

#include <string>

#include "platform/device_nodes.h"

class InputNode : public NodeStandIn {
 public:
  // The event nodes the simulated board may have.
  static constexpr int kNodes = 8;

  int Open(const std::string& hostPath, int flags) override;
  int Ioctl(unsigned long request, void* arg) override;

 private:
  std::string mEventName;  // "event0"
};

#endif  // PLATFORM_INPUT_NODE_H_
