/*
 * Runs a worker thread that keeps a TCP connection to the configured FMS address, reconnecting
 * after failures, and feeds received bytes to the route chosen from "FMSFormat". Each read asks
 * for as many bytes as the reader's previous answer, starting at 1 after every new connection.
 * mSendLock guards the socket descriptor shared by the worker, which connects, reads and closes,
 * and by callers of SendMessage. mConnected tells the loop when to drop the socket and connect
 * again. Stop sets the stop flag, wakes any wait and shuts the socket down before waiting for the
 * worker.
 */
#include "main/kora/fleet/tcp_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "interlock/common/interlock_sock.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/config/config_manager.h"

namespace {

// These are passed to TcpSetKeepAlive as idle time, probe count and probe interval.
constexpr int kKeepAliveIdleSeconds = 5;
constexpr int kKeepAliveProbes = 2;
constexpr int kKeepAliveIntervalSeconds = 1;
// "FMSIIP" is a 32-byte text field.
constexpr size_t kAddressField = 32;

// poll on one descriptor, resuming after signals; >0 ready, 0 time-out, <0
// error.
int PollOne(int fd, short events, int timeoutMs) {
  pollfd entry = {fd, events, 0};
  for (;;) {
    const int ready = poll(&entry, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    // A wake-up whose events match neither the requested ones nor a hang-up or error counts as a
    // time-out.
    if (ready > 0 && (entry.revents & (events | POLLHUP | POLLERR)) == 0) return 0;
    return ready;
  }
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  // Only O_NONBLOCK changes; the other status flags are kept.
  return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// The IPv4 address of `name` (a dotted address or a host name).
bool ResolveIpv4(const std::string& name, in_addr* address) {
  // A dotted address is used directly; otherwise the first IPv4 result of the name lookup is
  // taken.
  if (inet_pton(AF_INET, name.c_str(), address) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

}  // namespace

TCPLink::TCPLink(FleetReader& fmsReader) : mFmsReader(fmsReader) { OnCreate(); }

TCPLink::~TCPLink() {
  Stop();
  OnDestroy();
}

int TCPLink::OnCreate() {
  // The base names the object after itself: it goes first.
  DeviceThread::OnCreate();
  DeviceThread::SetClassname("tcplink.cxx");
  return 0;
}

void TCPLink::OnDestroy() { DeviceThread::OnDestroy(); }

// Once this is called, LoadSettings no longer reads the settings, so an explicit configuration
// takes precedence over the stored one.
void TCPLink::Configure(bool enabled, const std::string& address, uint32_t port, int fmsFormat) {
  mEnabled = enabled;
  mAddress = address;
  mPort = static_cast<uint16_t>(port);
  mRoute = FleetRoute::ForTcp(fmsFormat);
  mConfigured = true;
}

void TCPLink::LoadSettings() {
  if (mConfigured) return;
  const calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  char address[kAddressField];
  CopyField(address, sizeof(address), conf->ETH.FMSIIP, sizeof(conf->ETH.FMSIIP));
  Configure(conf->ETH.FMS, address, static_cast<uint32_t>(conf->ETH.FMSIPORT), conf->Miscellaneous.FMSFormat);
}

void TCPLink::WaitRun(int ms) {
  std::unique_lock<std::mutex> lock(mRunMutex);
  // Returns early as soon as Stop sets mStop, so waits do not delay shutdown.
  mRunCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mStop.load(); });
}

void TCPLink::Run() {
  LoadSettings();
  // A disabled link still runs its thread, idling in one-second waits until stopped.
  if (!mEnabled) {
    while (!mStop.load()) WaitRun(1000);
    return;
  }
  // The cycle's pause is skipped while a reply is still arriving: a reader
  // that takes its reply a byte at a time would otherwise get 10 bytes a
  // second. Each read still waits for data (up to a second), so this never
  // spins.
  bool replyArriving = false;
  while (!mStop.load()) {
    if (!replyArriving) WaitRun(100);
    if (mStop.load()) break;
    if (mConnected.load()) {
      replyArriving = ReadMessage() > 0;
      continue;
    }
    replyArriving = false;
    // Any socket left from a lost connection is closed before a new attempt.
    CloseSocket();
    if (Connect(kConnectTimeoutMs)) {
      mConnected.store(true);
      DeviceDebug::Print(DeviceDebug::Green, "*********************\n%s\n", "");
      DeviceDebug::Print(DeviceDebug::Green, "**** FMS Connect ****\n%s\n", "");
      DeviceDebug::Print(DeviceDebug::Green, "*********************\n%s\n", "");
    }
    // This pause follows every attempt, successful or not, before the first read or the next try.
    WaitRun(kRetryDelayMs);
  }
  CloseSocket();
}

int TCPLink::Stop() {
  mStop.store(true);
  {
    std::lock_guard<std::mutex> lock(mRunMutex);
    mRunCond.notify_all();
  }
  // Shutting the socket down makes a read waiting in poll return, so the worker reaches its mStop
  // check.
  Disconnect();
  StopUntilExit();
  CloseSocket();
  return 1;
}

int TCPLink::TcpSetKeepAlive(int sock, int on, int idleSeconds, int count, int intervalSeconds) {
  return InterlockSock::TcpSetKeepAlive(sock, on, idleSeconds, count, intervalSeconds);
}

bool TCPLink::Connect(long timeoutMs) {
  in_addr address{};
  if (!ResolveIpv4(mAddress, &address)) return false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "sock error\n%s\n", "");
    return false;
  }
  // Closes the half-set-up descriptor on every failure path below.
  auto fail = [fd] {
    close(fd);
    return false;
  };
  const int reuse = 1;
  if (!SetBlocking(fd, false) || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
      TcpSetKeepAlive(fd, 1, kKeepAliveIdleSeconds, kKeepAliveProbes, kKeepAliveIntervalSeconds) != 0) {
    return fail();
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr = address;
  peer.sin_port = htons(mPort);
  // The non-blocking socket lets connect be bounded by timeoutMs. EINPROGRESS is followed by a
  // poll for writability, and SO_ERROR tells whether the connection succeeded.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) {
    if (errno != EINPROGRESS) return fail();
    if (PollOne(fd, POLLOUT, static_cast<int>(timeoutMs)) <= 0) return fail();
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return fail();
  }
  // Blocking mode is restored for the connection; sends and receives still use MSG_DONTWAIT after
  // polling.
  if (!SetBlocking(fd, true)) return fail();
  std::lock_guard<std::mutex> lock(mSendLock);
  mSocket = fd;
  // A new connection starts with a 1-byte read, whatever length the previous connection's reader
  // asked for.
  mNextReadLength.store(1);
  return true;
}

int TCPLink::SendMessage(const unsigned char* data, int len) {
  if (!mConnected.load()) return 0;
  std::lock_guard<std::mutex> lock(mSendLock);
  if (mSocket < 0) return 0;
  const int sent = SendData(mSocket, data, len);
  // A failed or timed-out send marks the link down and shuts the socket; the worker then closes it
  // and reconnects.
  if (sent == 0) {
    mConnected.store(false);
    ShutdownLocked();
  }
  return sent;
}

int TCPLink::SendData(int fd, const unsigned char* data, int len) {
  // A length below 1 is returned as given.
  if (len < 1 || data == nullptr) return len;
  int sent = 0;
  while (sent < len) {
    if (PollOne(fd, POLLOUT, kSendWaitMs) <= 0) {
      DeviceDebug::Print(DeviceDebug::Red, "TCP Send Timeout\n%s\n", "");
      return 0;
    }
    // At most kPieceSize bytes go per call, each after a poll for room; EINTR or EAGAIN retries
    // the poll. The result is len only when everything was sent, otherwise 0.
    const int piece = std::min(kPieceSize, len - sent);
    const ssize_t n = send(fd, data + sent, static_cast<size_t>(piece), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      DeviceDebug::Print(DeviceDebug::Red, "TCP Send Error\n%s\n", "");
      return 0;
    }
    sent += static_cast<int>(n);
  }
  return len;
}

int TCPLink::ReadData(uint8_t* buffer, int len) {
  if (len < 1) return len;
  int fd;
  {
    std::lock_guard<std::mutex> lock(mSendLock);
    fd = mSocket;
  }
  if (fd < 0) return 0;
  int got = 0;
  while (got < len) {
    const int ready = PollOne(fd, POLLIN, kReadWaitMs);
    if (ready == 0) return got;  // the peer paused: hand on what came
    const int piece = std::min(kPieceSize, len - got);
    const ssize_t n = ready > 0 ? recv(fd, buffer + got, static_cast<size_t>(piece), MSG_DONTWAIT) : -1;
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A closed peer (recv returns 0) or a failed recv marks the link down, and bytes already
    // received in this call are not delivered.
    if (n <= 0) {
      DeviceDebug::Print(DeviceDebug::Red, "TCP Recv Error\n%s\n", "");
      mConnected.store(false);
      return 0;
    }
    got += static_cast<int>(n);
  }
  return got;
}

int TCPLink::ReadMessage() {
  const int length = mNextReadLength.load();
  // A requested length beyond the buffer ends the connection instead of being read.
  if (length > kReadBufferSize) {
    DeviceDebug::Print(DeviceDebug::Red, "TCP read of %d bytes refused: disconnect%s\n", length, "");
    Disconnect();
    return 0;
  }
  // Cleared each time so bytes from a longer earlier read never reach the reader.
  mReadBuffer.fill(0);
  const int got = ReadData(mReadBuffer.data(), length);
  if (got < 1) return got;
  // The reader's answer sizes the next read and, when positive, makes Run skip its pause.
  const int next = mRoute.Deliver(mFmsReader, reinterpret_cast<const char*>(mReadBuffer.data()),
                                  static_cast<unsigned>(got));
  mNextReadLength.store(next);
  return next;
}

void TCPLink::Disconnect() {
  std::lock_guard<std::mutex> lock(mSendLock);
  ShutdownLocked();
  mConnected.store(false);
}

void TCPLink::ShutdownLocked() {
  // Only shuts the socket down; the descriptor stays open until the worker's CloseSocket.
  if (mSocket >= 0) shutdown(mSocket, SHUT_RDWR);
}

void TCPLink::CloseSocket() {
  std::lock_guard<std::mutex> lock(mSendLock);
  if (mSocket < 0) return;
  shutdown(mSocket, SHUT_RDWR);
  close(mSocket);
  mSocket = -1;
  // The next connection starts again with a 1-byte read.
  mNextReadLength.store(1);
}
