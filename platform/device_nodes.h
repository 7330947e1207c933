// One dispatch for the device nodes of the board, under the path root.
//
// A node that is a character device gets the kernel's calls unchanged (the
// box). A node that is another kind of file is served by the stand-in
// registered for its device path (the simulated board: a state file, a
// socket held by a peer ...). A missing node fails the open as on a box
// without the driver. Device code opens, controls, maps and closes its
// nodes through this class; everything else (select(), read()) works on the
// returned descriptor directly.
#ifndef PLATFORM_DEVICE_NODES_H_
#define PLATFORM_DEVICE_NODES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// One open stand-in node. Its calls follow the kernel's conventions: -1 (or
// MAP_FAILED) with errno set on failure.
class NodeStandIn {
 public:
  virtual ~NodeStandIn() = default;

  // Opens the node's file (`hostPath`, already under the root) and returns
  // the descriptor the caller holds. The dispatch closes it.
  virtual int Open(const std::string& hostPath, int flags) = 0;
  virtual int Ioctl(unsigned long request, void* arg) = 0;
  // Default: the node cannot be mapped (ENODEV).
  virtual void* Mmap(void* address, size_t length, int protection, int flags, off_t offset);
};

class DeviceNodes {
 public:
  using Factory = std::function<std::unique_ptr<NodeStandIn>()>;

  // `devicePath` is the box's path ("/dev/ion"); it is resolved under the
  // root here.
  static int Open(const char* devicePath, int flags);
  // As stat(); a node served by a stand-in reports itself as a character
  // device, as the box's node would.
  static int Stat(const char* devicePath, struct stat* info);
  static int Ioctl(int fd, unsigned long request, void* arg);
  static void* Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  // Closes a descriptor from Open (stand-in or not).
  static int Close(int fd);

  // Registers the stand-in for a device path, replacing the one there (an
  // empty factory removes it); returns the one replaced. Nodes already open
  // keep their stand-in.
  static Factory Register(const std::string& devicePath, Factory factory);
};

#endif  // PLATFORM_DEVICE_NODES_H_
