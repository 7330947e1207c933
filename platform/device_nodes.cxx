#include "platform/device_nodes.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/node_stand_ins.h"
#include "platform/path_root.h"

void* NodeStandIn::Mmap(void* /*address*/, size_t /*length*/, int /*protection*/, int /*flags*/, off_t /*offset*/) {
  errno = ENODEV;
  return MAP_FAILED;
}

namespace {

struct Dispatch {
  std::mutex mutex;
  std::map<std::string, DeviceNodes::Factory> factories = BuiltInStandIns();
  // Open stand-in nodes by descriptor. Shared, so a call in progress keeps
  // its node alive while another thread closes the descriptor.
  std::map<int, std::shared_ptr<NodeStandIn>> open;
};

Dispatch& TheDispatch() {
  static Dispatch* dispatch = new Dispatch();  // never destroyed: nodes may close at exit
  return *dispatch;
}

DeviceNodes::Factory FactoryFor(const std::string& devicePath) {
  Dispatch& d = TheDispatch();
  std::lock_guard<std::mutex> lock(d.mutex);
  auto it = d.factories.find(devicePath);
  return it == d.factories.end() ? DeviceNodes::Factory() : it->second;
}

std::shared_ptr<NodeStandIn> StandInOf(int fd) {
  Dispatch& d = TheDispatch();
  std::lock_guard<std::mutex> lock(d.mutex);
  auto it = d.open.find(fd);
  return it == d.open.end() ? nullptr : it->second;
}

}  // namespace

int DeviceNodes::Open(const char* devicePath, int flags) {
  if (devicePath == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const std::string host = PathRoot::Resolve(devicePath);
  struct stat info;
  if (stat(host.c_str(), &info) != 0) return -1;  // errno from stat: ENOENT for a missing node
  // O_CLOEXEC is added to the caller's flags, so real nodes are not inherited across exec.
  if (S_ISCHR(info.st_mode)) return open(host.c_str(), flags | O_CLOEXEC);

  // The factory is looked up by the box path, not the resolved host path, so registrations do not
  // depend on the root.
  const Factory factory = FactoryFor(devicePath);
  if (!factory) {
    errno = ENODEV;
    return -1;
  }
  std::shared_ptr<NodeStandIn> node = factory();
  if (node == nullptr) {
    errno = ENODEV;
    return -1;
  }
  const int fd = node->Open(host, flags);
  if (fd < 0) return -1;
  Dispatch& d = TheDispatch();
  std::lock_guard<std::mutex> lock(d.mutex);
  // The node is stored only after its Open succeeded, so a failed open leaves nothing in the
  // table; an existing entry for the same number is overwritten.
  d.open[fd] = std::move(node);
  return fd;
}

int DeviceNodes::Stat(const char* devicePath, struct stat* info) {
  if (devicePath == nullptr || info == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const std::string host = PathRoot::Resolve(devicePath);
  if (stat(host.c_str(), info) != 0) return -1;
  if (!S_ISCHR(info->st_mode) && FactoryFor(devicePath)) {
    info->st_mode = static_cast<mode_t>((info->st_mode & ~S_IFMT) | S_IFCHR);
  }
  return 0;
}

int DeviceNodes::Ioctl(int fd, unsigned long request, void* arg) {
  // Descriptors not in the table, real nodes included, go straight to the kernel.
  if (std::shared_ptr<NodeStandIn> node = StandInOf(fd)) return node->Ioctl(request, arg);
  return ioctl(fd, request, arg);
}

void* DeviceNodes::Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (std::shared_ptr<NodeStandIn> node = StandInOf(fd)) {
    return node->Mmap(address, length, protection, flags, offset);
  }
  return mmap(address, length, protection, flags, fd, offset);
}

int DeviceNodes::Close(int fd) {
  std::shared_ptr<NodeStandIn> node;
  {
    Dispatch& d = TheDispatch();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.open.find(fd);
    if (it != d.open.end()) {
      node = std::move(it->second);
      d.open.erase(it);
    }
  }
  // The stand-in goes before its descriptor, so its number cannot be handed
  // out again while the old node still answers for it.
  node.reset();
  return close(fd);
}

DeviceNodes::Factory DeviceNodes::Register(const std::string& devicePath, Factory factory) {
  Dispatch& d = TheDispatch();
  std::lock_guard<std::mutex> lock(d.mutex);
  Factory previous;
  auto it = d.factories.find(devicePath);
  if (it != d.factories.end()) {
    previous = std::move(it->second);
    d.factories.erase(it);
  }
  // Erasing before inserting means an empty factory leaves no entry, so FactoryFor then finds none
  // and Open fails with ENODEV.
  if (factory) d.factories[devicePath] = std::move(factory);
  return previous;
}
