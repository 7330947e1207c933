/*
 * Wraps one TCP socket for the interlock servers and clients: Bind and Accept on the listening
 * side, Connect outward, SendData and ReadData for whole-buffer I/O, and helpers that query eth0
 * and step through its subnet. Each opening call first closes any socket the object held. Accepted
 * and connected sockets get kIoTimeoutMs send and receive timeouts. mAddress holds the address of
 * the last Bind, Accept or Connect, which PeerIsLoopback reads.
 */
#include "interlock/common/interlock_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interlock/common/interlock_log.h"
#include "main/kora/base/byte_codec.h"
#include "main/kora/base/text_copy.h"

namespace {

// Example: 1500 ms gives 1 s and 500000 us.
timeval ToTimeval(long ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// The first IPv4 address of `host` (dotted text or a name).
bool ResolveIPv4(const char* host, in_addr* out) {
  if (host == nullptr) return false;
  // Dotted text needs no lookup; only names go to getaddrinfo, restricted to IPv4 stream
  // addresses.
  if (inet_pton(AF_INET, host, out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

bool SetNonBlocking(int sock, bool on) {
  const int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(sock, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

void FormatIPv4(uint32_t hostOrder, char* out, size_t size) {
  // Host order, first octet in the top byte: 0xC0A8010A prints as 192.168.1.10.
  std::snprintf(out, size, "%u.%u.%u.%u", hostOrder >> 24, (hostOrder >> 16) & 0xFF, (hostOrder >> 8) & 0xFF,
                hostOrder & 0xFF);
}

}  // namespace

InterlockSock::~InterlockSock() { Close(); }

bool InterlockSock::SetIoTimeouts(int sock) {
  const timeval tv = ToTimeval(kIoTimeoutMs);
  return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 &&
         setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

int InterlockSock::Bind(int port) {
  Close();
  mSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (mSock < 0) return 0;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // SO_REUSEADDR lets the port be bound again while an earlier connection lingers in TIME_WAIT;
  // any failed step closes the socket and returns 0.
  if (setsockopt(mSock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(mSock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(mSock, kListenBacklog) != 0) {
    Close();
    return 0;
  }
  mAddress = address;
  return 1;
}

int InterlockSock::Accept(int listenfd, int wait_ms) {
  Close();
  if (listenfd < 0) return 0;
  // A negative wait_ms blocks in accept; otherwise poll waits that many milliseconds and a timeout
  // or poll error returns 0.
  if (wait_ms >= 0) {
    pollfd ready{listenfd, POLLIN, 0};
    if (poll(&ready, 1, wait_ms) <= 0) return 0;
  }
  socklen_t size = sizeof(mAddress);
  mSock = accept4(listenfd, reinterpret_cast<sockaddr*>(&mAddress), &size, SOCK_CLOEXEC);
  if (mSock < 0) return 0;
  // Timeouts are set before any I/O, so ReadData and SendData on this connection return instead of
  // waiting indefinitely on a silent peer.
  SetIoTimeouts(mSock);
  return 1;
}

int InterlockSock::Connect(const char* host, int port, long timeout_ms) {
  Close();
  mSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (mSock < 0) {
    InterlockLog::Print("Connect sock error\n");
    return 0;
  }
  SetIoTimeouts(mSock);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (!ResolveIPv4(host, &address.sin_addr)) return 0;
  mAddress = address;

  const int on = 1;
  if (!SetNonBlocking(mSock, true)) return 0;
  setsockopt(mSock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Keep-alive probes start after 5 s idle, 1 s apart, and 2 unanswered probes drop the
  // connection.
  TcpSetKeepAlive(mSock, 1, 5, 2, 1);

  // The socket is non-blocking, so connect normally reports EINPROGRESS; select waits up to
  // timeout_ms, and SO_ERROR then tells whether the connection really succeeded.
  if (connect(mSock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EINPROGRESS) return 0;
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_SET(mSock, &readable);
    writable = readable;
    timeval tv = ToTimeval(timeout_ms);
    if (select(mSock + 1, &readable, &writable, nullptr, &tv) <= 0) return 0;
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(mSock, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return 0;
  }
  // Back to blocking mode so the receive and send timeouts govern later I/O.
  return SetNonBlocking(mSock, false) ? 1 : 0;
}

int InterlockSock::SendData(const unsigned char* buf, int len) {
  if (buf == nullptr || len < 0) return 0;
  int sent = 0;
  while (sent < len) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; EINTR retries the
    // same remainder.
    const ssize_t count = send(mSock, buf + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      InterlockLog::Print("SendData TCP Send Error %d \n", mSock);
      return 0;
    }
    sent += static_cast<int>(count);
  }
  // Returns len after a full send; a len of 0 also returns 0, like a failure.
  return sent;
}

int InterlockSock::ReadData(unsigned char* buf, int len) {
  if (buf == nullptr || len <= 0) return 0;
  std::memset(buf, 0, static_cast<size_t>(len));
  ssize_t count;
  do {
    count = recv(mSock, buf, static_cast<size_t>(len), 0);
  } while (count < 0 && errno == EINTR);
  // 0 covers the peer closing (count 0), a receive error and, with SO_RCVTIMEO set, a timeout; the
  // log line tells them apart by errno.
  if (count > 0) return static_cast<int>(count);
  const int error = count == 0 ? 0 : errno;
  InterlockLog::Print("ReadData TCP Recv Error errno %d\n%s\n", error,
                      count == 0 ? "peer closed" : std::strerror(error));
  return 0;
}

bool InterlockSock::Close() {
  // mSock -1 marks no open socket, so a second Close does nothing and returns false.
  if (mSock < 0) return false;
  close(mSock);
  mSock = -1;
  return true;
}

bool InterlockSock::PeerIsLoopback() const {
  return mAddress.sin_family == AF_INET && (ntohl(mAddress.sin_addr.s_addr) >> 24) == 127;
}

int InterlockSock::TcpSetKeepAlive(int sock, int on, int idle, int count, int interval) {
  struct Option {
    int level;
    int name;
    int value;
    const char* failure;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, on, "[TCP server]Fail: setsockopt():so_keepalive\n"},
      {IPPROTO_TCP, TCP_KEEPIDLE, idle, "[TCP server]Fail: setsockopt():so_keepidle\n"},
      {IPPROTO_TCP, TCP_KEEPCNT, count, "[TCP server]Fail: setsockopt():so_keepcnt\n"},
      {IPPROTO_TCP, TCP_KEEPINTVL, interval, "[TCP server]Fail: setsockopt():so_keepintvl\n"},
  };
  int result = 0;
  // Options are set in the listed order and the first failure stops the rest; the result is 0 when
  // all four took, else that setsockopt's -1.
  for (const Option& option : options) {
    result = setsockopt(sock, option.level, option.name, &option.value, sizeof(option.value));
    if (result != 0) {
      InterlockLog::Print("%s", option.failure);
      break;
    }
  }
  return result;
}

uint32_t InterlockSock::InterfaceInfo(const char* ifname, _interfaceMember what) {
  struct Query {
    _interfaceMember member;
    unsigned long request;
  };
  static const Query kQueries[] = {
      {IF_LINK, SIOCGIFFLAGS},     {IF_ADDRESS, SIOCGIFADDR},    {IF_NETMASK, SIOCGIFNETMASK},
      {IF_BROADCAST, SIOCGIFBRDADDR}, {IF_HWADDR, SIOCGIFHWADDR},
  };
  const Query* query = nullptr;
  for (const Query& q : kQueries) {
    if (q.member == what) query = &q;
  }
  if (query == nullptr || ifname == nullptr) return 0;

  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 0;
  ifreq request{};
  CopyText(request.ifr_name, sizeof(request.ifr_name), ifname);
  const int result = ioctl(sock, query->request, &request);
  // errno is saved before close, which may overwrite it.
  const int error = errno;
  close(sock);
  if (result != 0) {
    InterlockLog::Print("Error : %s %s\n", ifname, std::strerror(error));
    return 0;
  }

  char text[32] = "";
  switch (what) {
    case IF_LINK:
      // IF_LINK answers kLinkUp when IFF_UP is set, else 0; IF_HWADDR only logs the MAC and
      // returns 0.
      return (request.ifr_flags & IFF_UP) != 0 ? kLinkUp : 0;
    case IF_HWADDR: {
      const auto* mac = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
      std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                    mac[5]);
      InterlockLog::Print("my MAC Address is %s\n", text);
      return 0;
    }
    default:
      break;
  }
  // SIOCGIFADDR, SIOCGIFNETMASK and SIOCGIFBRDADDR all answer in ifr_addr's
  // place of the union.
  const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(&request.ifr_addr)->sin_addr.s_addr);
  if (what == IF_BROADCAST) {
    FormatIPv4(address, text, sizeof(text));
    InterlockLog::Print("my Broadcast Address is %s\n", text);
  }
  // Address, netmask and broadcast return in host order; only the broadcast is also logged.
  return address;
}

int InterlockSock::getNextIP(char* io, int len) {
  return NextIPIn(InterfaceInfo("eth0", IF_ADDRESS), InterfaceInfo("eth0", IF_NETMASK), io, len);
}

int InterlockSock::NextIPIn(uint32_t own, uint32_t mask, char* io, int len) {
  if (io == nullptr || len <= 0) return 0;
  const uint32_t net = own & mask;
  const int prefix = __builtin_popcount(mask);
  // Computed in 64 bits: a /0 mask would shift a 32-bit one by 32.
  const uint64_t end = static_cast<uint64_t>(net) + (uint64_t{1} << (32 - prefix)) - 2;

  uint32_t start = net;
  // An empty io starts from net; text that does not parse as IPv4 sets start to UINT32_MAX, whose
  // + 1 wraps to 0.
  if (io[0] != '\0') {
    char text[INET_ADDRSTRLEN] = "";
    CopyField(text, sizeof(text), io, static_cast<size_t>(len));
    in_addr parsed{};
    start = inet_pton(AF_INET, text, &parsed) == 1 ? ntohl(parsed.s_addr) : UINT32_MAX;
  }
  const uint32_t candidate = start == 0 ? net + 1 : start + 1;
  std::memset(io, 0, static_cast<size_t>(len));
  FormatIPv4(candidate, io, static_cast<size_t>(len));

  if (candidate == own || net == 0 || start + 1 <= start) return 0;
  return candidate < end ? 1 : 0;
}

uint64_t InterlockSock::htonll(uint64_t value) {
  uint8_t bytes[8];
  // Writes the value as big-endian bytes and reads them back as a host number, so on a
  // little-endian host the bytes come out reversed.
  bytecodec::PutBe64(bytes, value);
  uint64_t result;
  std::memcpy(&result, bytes, sizeof(result));
  return result;
}

uint64_t InterlockSock::ntohll(uint64_t value) {
  uint8_t bytes[8];
  std::memcpy(bytes, &value, sizeof(bytes));
  return bytecodec::GetBe64(bytes);
}
