// Stand-in for the board driver node /dev/vexar: its 'M' requests are served
// from the driver's state file (platform/vexar_state.h). A read request
// returns the words of its line (absent or of the wrong length: EIO); a
// write request records its words as the request's line; the 8-bit I2C
// read (number 3, four words bus, address, register, value) answers from the
// register lines (absent: EIO). The G-sensor request (number 4) carries the
// write direction in its number but is answered like a read: the driver
// fills in the three axis values.
#ifndef PLATFORM_VEXAR_NODE_H_
#define PLATFORM_VEXAR_NODE_H_

#include <string>

#include "platform/device_nodes.h"

class VexarNode : public NodeStandIn {
 public:
  int Open(const std::string& hostPath, int flags) override;
  int Ioctl(unsigned long request, void* arg) override;

 private:
  int Read(unsigned long request, void* arg);
  int Write(unsigned long request, const void* arg);

  std::string mPath;
};

#endif  // PLATFORM_VEXAR_NODE_H_
