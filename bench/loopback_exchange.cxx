/*
 * Opens one loopback TCP connection per call, sends the whole request and then counts reply bytes
 * until a target count is reached or the peer closes.
 */
#include "bench/loopback_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "main/kora/base/unique_fd.h"

namespace bench {

int ConnectLoopback(int port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket is closed here, so callers only get back a connected descriptor.
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return sock;
  close(sock);
  return -1;
}

size_t LoopbackExchange(int port, const std::vector<uint8_t>& request, size_t expected) {
  const UniqueFd sock(ConnectLoopback(port));
  if (!sock.valid()) return 0;
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a peer's early close into an error return instead of SIGPIPE.
    const ssize_t count = send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return 0;
    sent += static_cast<size_t>(count);
  }
  size_t have = 0;
  char buffer[1 << 16];
  // With expected 0, only a close or an error ends the loop. A read can overshoot, so the result
  // may exceed expected.
  while (expected == 0 || have < expected) {
    const ssize_t count = recv(sock.get(), buffer, sizeof(buffer), 0);
    if (count <= 0) break;
    have += static_cast<size_t>(count);
  }
  return have;
}

}  // namespace bench
