#include "platform/uevent_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/path_root.h"

constexpr char UeventSocket::kStandInPath[];

namespace {

// errno is saved and restored around close so the caller sees the error of the failing call, not
// of close; an fd of -1 skips the close.
int Fail(int fd, const char* what, const char** step) {
  const int saved = errno;
  if (fd >= 0) close(fd);
  if (step != nullptr) *step = what;
  errno = saved;
  return -1;
}

int OpenNetlink(const char** step) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return Fail(fd, "socket", step);
  sockaddr_nl address;
  std::memset(&address, 0, sizeof(address));
  address.nl_family = AF_NETLINK;
  // A port id of 0 lets the kernel assign one.
  address.nl_pid = 0;
  address.nl_groups = UeventSocket::kGroups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return Fail(fd, "bind", step);
  return fd;
}

int OpenStandIn(const char** step) {
  const std::string path = PathRoot::Resolve(UeventSocket::kStandInPath);
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // sun_path must keep room for the terminating zero left by memset, so a path filling the whole
  // array is refused; it is reported as a bind failure.
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return Fail(-1, "bind", step);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fd, "socket", step);
  // bind fails with EADDRINUSE while a socket file already exists at the path.
  unlink(path.c_str());  // left by an earlier run of the board
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return Fail(fd, "bind", step);
  // Only the board's own (root's) peers may send device events.
  if (chmod(path.c_str(), 0600) != 0) return Fail(fd, "bind", step);
  return fd;
}

}  // namespace

int UeventSocket::Open(const char** step) {
  return PathRoot::IsSimulated() ? OpenStandIn(step) : OpenNetlink(step);
}
