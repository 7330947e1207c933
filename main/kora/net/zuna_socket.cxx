/*
 * Blocking socket helpers built on poll: each wait is bounded and restarted after signals, and
 * each transfer is split into pieces and looped until complete. On success they return a count or
 * a descriptor. They return -1 for an error or a closed peer and -2 when the wait timed out.
 */
#include "main/kora/net/zuna_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "main/kora/base/device_debug.h"

namespace {

constexpr int kSendPiece = 10240;
constexpr int kRecvPiece = 8192;

bool SetOption(int sock, int level, int name, const void* value, socklen_t size, const char* what) {
  if (setsockopt(sock, level, name, value, size) == 0) return true;
  DeviceDebug::Print(DeviceDebug::Red, "sockServerInit() %s \n", what);
  return false;
}

}  // namespace

int SetServSocket(int port, const char* device) {
  DeviceDebug::Print(DeviceDebug::White, "Set Server Socket Port %d\n", port);
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "sockServerInit() %s \n", strerror(errno));
    return -1;
  }
  // Every failure closes the socket: a shut-down alone would keep it open.
  const auto fail = [sock] {
    close(sock);
    return -1;
  };
  const int on = 1;
  // Linger is on with a zero time-out, so closing the socket drops unsent data and resets the
  // connection instead of lingering.
  const linger noLinger{1, 0};
  if (!SetOption(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on, "setsockopt SO_KEEPALIVE") ||
      !SetOption(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on, "setsockopt SO_REUSEADDR") ||
      !SetOption(sock, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger, "setsockopt SO_LINGER")) {
    return fail();
  }
  // The protocol has no login: only the camera's interface may reach it.
  if (device != nullptr && device[0] != '\0' &&
      !SetOption(sock, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(strlen(device) + 1),
                 "setsockopt SO_BINDTODEVICE")) {
    return fail();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // The socket listens on every address; the device binding above limits it to that interface.
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "Error Bind%s\n", "");
    return fail();
  }
  if (listen(sock, 1) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "Error Listen%s\n", "");
    return fail();
  }
  DeviceDebug::Print(DeviceDebug::White, "Set End Socket %d %d\n", port, sock);
  return sock;
}

int Accept(int sock, const std::atomic<bool>& stop, int sliceMs) {
  while (!stop.load()) {
    // Polling in slices means the stop flag is checked at least every sliceMs, 200 ms by default.
    pollfd ready{sock, POLLIN, 0};
    const int polled = poll(&ready, 1, sliceMs);
    if (polled < 0 && errno != EINTR) return -1;
    // A time-out (0) or an interrupted poll loops back to check the stop flag again.
    if (polled <= 0) continue;
    const int client = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // ECONNABORTED means the client went away between poll and accept, so the loop waits for the
      // next one.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return -1;
    }
    DeviceDebug::Print(DeviceDebug::White, "Clinet Sock %d\n", client);
    return client;
  }
  return -1;
}

void SockShutdown(int sock) {
  if (sock >= 0) shutdown(sock, SHUT_RDWR);
}

int wait_for_timeout(int sock, bool forRead, int ms) {
  if (sock < 0) return -1;
  pollfd ready{sock, static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
  for (;;) {
    const int polled = poll(&ready, 1, ms < 0 ? -1 : ms);
    if (polled < 0 && errno == EINTR) continue;
    // Any ready event counts, including an error or a hang-up; the recv or send that follows
    // reports it.
    return polled > 0 ? 0 : -1;
  }
}

int RecvTimeout(int sock, void* buf, int ms) {
  if (wait_for_timeout(sock, true, ms) != 0) return -2;
  for (;;) {
    const ssize_t got = recv(sock, buf, kZunaRecvMax, 0);
    if (got < 0 && errno == EINTR) continue;
    // recv returning 0 (a closed peer) is reported as -1, like an error. buf must hold
    // kZunaRecvMax bytes.
    return got > 0 ? static_cast<int>(got) : -1;
  }
}

int SendTimeout(int sock, const void* buf, int len, int ms) {
  const auto* bytes = static_cast<const uint8_t*>(buf);
  for (int sent = 0; sent < len;) {
    // The time-out bounds each piece, not the whole send. For example, 25000 bytes take at least
    // three sends of 10240, 10240 and 4520 bytes, each with its own wait of up to ms.
    if (wait_for_timeout(sock, false, ms) != 0) return -2;
    // With MSG_NOSIGNAL, a closed peer gives an error return instead of a SIGPIPE.
    const ssize_t put = send(sock, bytes + sent, static_cast<size_t>(std::min(len - sent, kSendPiece)), MSG_NOSIGNAL);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put <= 0) return -1;
    sent += static_cast<int>(put);
  }
  return len;
}

int RecvDataTimeout(int sock, void* buf, int len, int ms) {
  auto* bytes = static_cast<uint8_t*>(buf);
  for (int got = 0; got < len;) {
    if (wait_for_timeout(sock, true, ms) != 0) return -2;
    // Receives work the same way: 20000 bytes arrive in pieces of at most 8192, 8192 and 3616
    // bytes, each wait bounded separately.
    const ssize_t taken = recv(sock, bytes + got, static_cast<size_t>(std::min(len - got, kRecvPiece)), 0);
    if (taken < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (taken <= 0) return -1;
    got += static_cast<int>(taken);
  }
  return len;
}

int tcp_block(int sock) {
  const int flags = fcntl(sock, F_GETFL);
  // The current flags are read first so that only O_NONBLOCK changes.
  return flags < 0 ? -1 : fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
}

int tcp_nonblock(int sock) {
  const int flags = fcntl(sock, F_GETFL);
  return flags < 0 ? -1 : fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}
