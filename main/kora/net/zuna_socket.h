// The socket functions of the companion camera's two servers (port 1023,
// the byte tunnel; port 11024, the JSON exchange). Descriptors returned
// here are owned by the caller (wrap them in a UniqueFd).
#ifndef MAIN_KORA_NET_ZUNA_SOCKET_H_
#define MAIN_KORA_NET_ZUNA_SOCKET_H_

#include <atomic>
#include <cstddef>

// The interface the companion camera is wired to: the servers take
// connections arriving there only.
constexpr char kZunaInterface[] = "br0";
// Largest single receive of the servers.
constexpr size_t kZunaRecvMax = 4096;

// A listening TCP socket on `port` (keep-alive, address reuse, linger 0,
// backlog 1), bound to `device` when it is not empty; -1 (and nothing left
// open) on failure.
int SetServSocket(int port, const char* device = kZunaInterface);
// Waits for a client in slices of `sliceMs` until one arrives or `stop` is
// set; the client's socket, or -1.
int Accept(int sock, const std::atomic<bool>& stop, int sliceMs = 200);
// shutdown() in both directions (wakes a peer thread blocked on it).
void SockShutdown(int sock);
// 0 when `sock` is ready for reading (forRead) or writing within `ms`
// (none when negative), -1 on time-out or error. Restarted on EINTR.
int wait_for_timeout(int sock, bool forRead, int ms);
// One receive of at most kZunaRecvMax bytes into `buf`: bytes, -1 (error
// or closed) or -2 (time-out).
int RecvTimeout(int sock, void* buf, int ms);
// Sends all `len` bytes in pieces of at most 10240: len, -1 or -2.
int SendTimeout(int sock, const void* buf, int len, int ms);
// Receives exactly `len` bytes in pieces of at most 8192: len, -1 or -2.
int RecvDataTimeout(int sock, void* buf, int len, int ms);
// Clear or set O_NONBLOCK; 0 or -1.
int tcp_block(int sock);
int tcp_nonblock(int sock);

#endif  // MAIN_KORA_NET_ZUNA_SOCKET_H_
