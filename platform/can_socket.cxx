#include "platform/can_socket.h"

#include <dirent.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/path_root.h"

constexpr char CanSocket::kBusFolder[];
constexpr char CanSocket::kMemberPrefix[];

namespace {

// Offset of the length byte in both records (after the 32-bit identifier).
constexpr size_t kLengthOffset = 4;

// The path must leave room for the terminating zero, which the memset supplies.
bool FillUnixAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A member name unique on this host for the life of the socket.
std::string NextMemberName() {
  static std::atomic<unsigned> counter{0};
  // The process id keeps two processes apart and the counter keeps two sockets of one process
  // apart.
  return std::string(CanSocket::kMemberPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

bool CanSocket::Open(const char* interface) {
  Close();
  mInterface = interface != nullptr ? interface : "";
  UniqueFd fd(socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW));
  if (fd.valid()) {
    const unsigned index = if_nametoindex(mInterface.c_str());
    if (index != 0 || !PathRoot::IsSimulated()) {
      if (index == 0) {
        errno = ENODEV;
        return false;
      }
      mFd = std::move(fd);
      mIndex = static_cast<int>(index);
      mStandIn = false;
      return true;
    }
  } else if (!PathRoot::IsSimulated()) {
    return false;
  }
  return OpenStandIn(mInterface.c_str());
}

bool CanSocket::OpenStandIn(const char* interface) {
  mBus = PathRoot::Resolve(std::string(kBusFolder) + "/" + interface);
  // A slash is refused so the bus stays one folder directly below kBusFolder.
  if (std::strchr(interface, '/') != nullptr || !IsDirectory(mBus)) {
    errno = ENODEV;
    return false;
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  mFd = std::move(fd);
  mStandIn = true;
  mIndex = 1;
  mFilters.assign(1, can_filter{0, 0});  // a fresh raw socket receives everything
  mFdFrames = false;
  return true;
}

int CanSocket::Mtu() const {
  if (!IsOpen()) return -1;
  if (!mStandIn) {
    ifreq request;
    std::memset(&request, 0, sizeof(request));
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", mInterface.c_str());
    if (ioctl(mFd.get(), SIOCGIFMTU, &request) != 0) return -1;
    return request.ifr_mtu;
  }
  std::ifstream file(mBus + "/mtu");
  int mtu = 0;
  // Any mtu value other than CANFD_MTU also reads as the classic MTU.
  if (!(file >> mtu)) return static_cast<int>(CAN_MTU);  // slcan, the box's adapter
  return mtu == static_cast<int>(CANFD_MTU) ? static_cast<int>(CANFD_MTU) : static_cast<int>(CAN_MTU);
}

bool CanSocket::SetFilters(const can_filter* filters, size_t count) {
  if (!IsOpen()) return false;
  if (!mStandIn) {
    return setsockopt(mFd.get(), SOL_CAN_RAW, CAN_RAW_FILTER, filters,
                      static_cast<socklen_t>(count * sizeof(can_filter))) == 0;
  }
  mFilters.assign(filters, filters + count);
  return true;
}

bool CanSocket::EnableFdFrames() {
  if (!IsOpen()) return false;
  if (!mStandIn) {
    const int on = 1;
    return setsockopt(mFd.get(), SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof(on)) == 0;
  }
  mFdFrames = true;
  return true;
}

bool CanSocket::Bind() {
  if (!IsOpen()) return false;
  if (!mStandIn) {
    sockaddr_can address;
    std::memset(&address, 0, sizeof(address));
    address.can_family = AF_CAN;
    address.can_ifindex = mIndex;
    return bind(mFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  const std::string path = mBus + "/" + NextMemberName();
  sockaddr_un address;
  if (!FillUnixAddress(path, &address)) return false;
  // Removing a leftover file of the same name lets bind succeed instead of failing on an address
  // in use.
  unlink(path.c_str());
  if (bind(mFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
  // Only the board's own (root's) members may put frames on the bus.
  chmod(path.c_str(), 0600);
  mMemberPath = path;
  return true;
}

ssize_t CanSocket::Receive(canfd_frame* frame) {
  if (!IsOpen()) return -1;
  // One byte over CANFD_MTU, so an oversized datagram arrives with a size no record has and is
  // dropped instead of being cut into a valid-looking one.
  unsigned char record[CANFD_MTU + 1];
  ssize_t size;
  if (!mStandIn) {
    sockaddr_can from;
    socklen_t fromLength = sizeof(from);
    size = recvfrom(mFd.get(), record, sizeof(record), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
  } else {
    size = recv(mFd.get(), record, sizeof(record), MSG_DONTWAIT);
  }
  // Returns 0 for nothing usable now (no data, interrupted, invalid or filtered record) and -1
  // only for other errors.
  if (size < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
  if (!ValidRecord(record, static_cast<size_t>(size))) return 0;
  if (mStandIn) {
    // FD records are dropped until EnableFdFrames, as the kernel does for a raw socket.
    if (static_cast<size_t>(size) == CANFD_MTU && !mFdFrames) return 0;
    canid_t id;
    std::memcpy(&id, record, sizeof(id));
    if (!PassesFilters(id, mFilters)) return 0;
  }
  std::memset(frame, 0, sizeof(*frame));
  // The frame is zeroed first so a 16-byte classic record leaves the FD-only tail at zero.
  std::memcpy(frame, record, static_cast<size_t>(size));
  return size;
}

bool CanSocket::Send(const void* record, size_t size) {
  if (!IsOpen() || (size != CAN_MTU && size != CANFD_MTU)) {
    errno = EINVAL;
    return false;
  }
  if (!mStandIn) {
    const ssize_t written = write(mFd.get(), record, size);
    return written == static_cast<ssize_t>(size);
  }
  return SendStandIn(record, size);
}

bool CanSocket::SendStandIn(const void* record, size_t size) {
  if (mMemberPath.empty()) {
    errno = EDESTADDRREQ;  // the kernel also refuses a write before bind
    return false;
  }
  if (size == CANFD_MTU && Mtu() != static_cast<int>(CANFD_MTU)) {
    errno = EINVAL;  // an FD frame does not fit a classic interface
    return false;
  }
  std::unique_ptr<DIR, DirCloser> dir(opendir(mBus.c_str()));
  if (!dir) return false;
  const size_t prefixLength = std::strlen(kMemberPrefix);
  while (const dirent* entry = readdir(dir.get())) {
    if (std::strncmp(entry->d_name, kMemberPrefix, prefixLength) != 0) continue;
    const std::string path = mBus + "/" + entry->d_name;
    if (path == mMemberPath) continue;  // no own frames back, as the kernel's default
    sockaddr_un address;
    if (!FillUnixAddress(path, &address)) continue;
    if (sendto(mFd.get(), record, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 &&
        errno == ECONNREFUSED) {
      unlink(path.c_str());  // a member that went without leaving
    }
    // A member whose queue is full misses the frame, as a busy controller
    // would: the bus does not wait.
  }
  return true;
}

void CanSocket::Close() {
  // Removing the member file takes this socket off the bus, so senders stop addressing it.
  if (!mMemberPath.empty()) unlink(mMemberPath.c_str());
  mMemberPath.clear();
  mFd.Reset();
  mStandIn = false;
  mIndex = 0;
}

bool CanSocket::PassesFilters(canid_t id, const std::vector<can_filter>& filters) {
  for (const can_filter& filter : filters) {
    // A filter matches when the masked ids are equal, and CAN_INV_FILTER flips that; any passing
    // filter passes the frame, so an empty list passes nothing. Example: id 0x100 with mask 0x7F0
    // passes 0x105 but not 0x205.
    const bool inverted = (filter.can_id & CAN_INV_FILTER) != 0;
    const canid_t filterId = filter.can_id & ~static_cast<canid_t>(CAN_INV_FILTER);
    const bool match = (id & filter.can_mask) == (filterId & filter.can_mask);
    if (match != inverted) return true;
  }
  return false;
}

bool CanSocket::ValidRecord(const unsigned char* bytes, size_t size) {
  // The length byte must not exceed 8 for a classic record or 64 for an FD record; any other size
  // is not a record.
  if (size == CAN_MTU) return bytes[kLengthOffset] <= CAN_MAX_DLEN;
  if (size == CANFD_MTU) return bytes[kLengthOffset] <= CANFD_MAX_DLEN;
  return false;
}
