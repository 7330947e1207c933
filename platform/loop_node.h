// Stand-in for the loop device /dev/loop0 of the simulated board (a plain
// file under the root). LOOP_SET_FD binds the backing file whose descriptor
// it is given: its path is recorded in <root>/.board/loop0, where the
// simulated executor's mount finds the image behind /dev/loop0; EBUSY while
// a file is bound, EBADF for a bad descriptor, EINVAL for one that is not a
// regular file. LOOP_CLR_FD empties the record; ENXIO when nothing is
// bound. Other requests fail with EINVAL, as the kernel's loop driver.
#ifndef PLATFORM_LOOP_NODE_H_
#define PLATFORM_LOOP_NODE_H_

#include <string>

#include "platform/device_nodes.h"

class LoopNode : public NodeStandIn {
 public:
  // The record of the bound file, under the root.
  static constexpr char kRecordPath[] = "/.board/loop0";

  int Open(const std::string& hostPath, int flags) override;
  int Ioctl(unsigned long request, void* arg) override;

  // The path recorded under `root`, or the empty text when none is bound.
  static std::string BoundFile(const std::string& root);

 private:
  int Bind(int backing);
  int Clear();

  std::string mRoot;
};

#endif  // PLATFORM_LOOP_NODE_H_
