// One IPv4 TCP socket of the interlock servers and clients: bind and listen,
// accept, connect with a time-out, send and receive, keep-alive; plus the
// interface queries and the subnet walk the servers use. The object owns its
// descriptor: Close or the destructor closes it.
#ifndef INTERLOCK_COMMON_INTERLOCK_SOCK_H_
#define INTERLOCK_COMMON_INTERLOCK_SOCK_H_

#include <netinet/in.h>

#include <cstdint>

// What InterfaceInfo asks of an interface.
enum _interfaceMember {
  IF_LINK = 0,       // 0x1000000 when the interface is up, else 0
  IF_ADDRESS = 1,    // IPv4 address
  IF_NETMASK = 2,    // netmask
  IF_BROADCAST = 3,  // broadcast address
  IF_HWADDR = 4,     // hardware address (printed only)
};

class InterlockSock {
 public:
  // What InterfaceInfo(..., IF_LINK) returns for an interface that is up.
  static constexpr uint32_t kLinkUp = 0x1000000;
  // Receive and send time-out of accepted and connecting sockets.
  static constexpr long kIoTimeoutMs = 20500;
  static constexpr int kListenBacklog = 20;

  InterlockSock() = default;
  virtual ~InterlockSock();
  InterlockSock(const InterlockSock&) = delete;
  InterlockSock& operator=(const InterlockSock&) = delete;

  // A listening socket (SO_REUSEADDR) on every address at `port`; 1 on
  // success, 0 otherwise.
  int Bind(int port);
  // Accepts one client of `listenfd` into this object. With `wait_ms` >= 0
  // it first waits that long for one (0 when none came). On success sets the
  // receive and send time-outs and returns 1.
  int Accept(int listenfd, int wait_ms = -1);
  // Connects to host:port within `timeout_ms`; 1 when connected. On failure
  // the descriptor stays in the object until Close.
  int Connect(const char* host, int port, long timeout_ms);
  // Sends all `len` bytes (never raising SIGPIPE); the count, or 0 on failure.
  int SendData(const unsigned char* buf, int len);
  // Clears `len` bytes of buf and receives once into it; the count, or 0 when
  // the peer closed, the receive failed or timed out.
  int ReadData(unsigned char* buf, int len);
  // Closes the descriptor; whether one was open.
  bool Close();
  int GetSock() const { return mSock; }
  // The peer (accepted or connected) address.
  const sockaddr_in& GetAddress() const { return mAddress; }
  // Whether the peer's address is a loopback address (127.0.0.0/8).
  bool PeerIsLoopback() const;

  static int TcpSetKeepAlive(int sock, int on, int idle, int count, int interval);
  // Queries `ifname`; addresses in host order; 0 on failure.
  static uint32_t InterfaceInfo(const char* ifname, _interfaceMember what);
  // Writes the host address after the one in `io` (empty: the first) of
  // eth0's subnet into io; 1 while more addresses follow, 0 at the end, on
  // eth0's own address, or without an address.
  static int getNextIP(char* io, int len);
  // The same walk on the given address and netmask (host order).
  static int NextIPIn(uint32_t own, uint32_t mask, char* io, int len);

  static uint64_t htonll(uint64_t value);
  static uint64_t ntohll(uint64_t value);

 private:
  static bool SetIoTimeouts(int sock);

  int mSock = -1;
  sockaddr_in mAddress{};
};

#endif  // INTERLOCK_COMMON_INTERLOCK_SOCK_H_
