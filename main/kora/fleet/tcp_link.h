// TCPLink: the fleet back-ends' TCP client. When the "FMS" setting is on it
// connects to "FMSIIP":"FMSIPORT", keeps the connection alive (TCP keep-
// alive, a new attempt every 500 ms while down), reads what the reader last
// asked for and hands it to the reader ("FMSFormat" 4: the Zodi back-end,
// else the owner's FMS reader); the owner sends with SendMessage.
//
// The socket belongs to the link's thread, which connects, reads and
// closes it. Senders on other threads send whole messages under the send
// lock; a failed send only shuts the socket down (waking the reader), and
// the link's thread closes it under the same lock, so no descriptor is
// closed while another thread uses it.
#ifndef MAIN_KORA_FLEET_TCP_LINK_H_
#define MAIN_KORA_FLEET_TCP_LINK_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/fleet/fleet_reader.h"
#include "main/kora/fleet/fleet_route.h"

class TCPLink : public DeviceThread {
 public:
  static constexpr int kReadBufferSize = 8192;
  static constexpr int kPieceSize = 1024;
  static constexpr int kSendWaitMs = 500;
  static constexpr int kReadWaitMs = 1000;
  static constexpr int kConnectTimeoutMs = 500;
  static constexpr int kRetryDelayMs = 500;

  // `fmsReader` reads what the FMS route receives (the owner); it must
  // outlive the link's thread (the link stops in its destructor).
  explicit TCPLink(FleetReader& fmsReader);
  ~TCPLink() override;

  int OnCreate() override;
  void OnDestroy() override;
  void Run() override;
  // Stops the thread, disconnects and joins; 1.
  virtual int Stop();

  // A fresh connection to the configured address within `timeoutMs`.
  bool Connect(long timeoutMs);
  // SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPCNT, TCP_KEEPINTVL in this order;
  // the first failure ends it (logged). The last setsockopt result.
  static int TcpSetKeepAlive(int sock, int on, int idleSeconds, int count, int intervalSeconds);

  // Sends one whole message; 0 when not connected or the send failed (the
  // link then disconnects), else `len`.
  int SendMessage(const unsigned char* data, int len);
  // One read of the length the reader asked for, handed to the reader; the
  // reader's answer (the next length), or what the read gave when below 1.
  int ReadMessage();
  bool ReadConnected() const { return mConnected.load(); }
  // Ends the connection; the link's thread reconnects on its next cycle.
  void Disconnect();

  // Overrides the settings Run reads ("FMS", "FMSIIP", "FMSIPORT",
  // "FMSFormat"), for owners that configure their link themselves.
  void Configure(bool enabled, const std::string& address, uint32_t port, int fmsFormat);

 private:
  int SendData(int fd, const unsigned char* data, int len);
  // Reads up to `len` bytes in pieces, waiting up to 1 s before each; a
  // pause of the peer hands on what came so far. 0 on a closed or failed
  // connection (connected flag cleared) or when nothing came.
  int ReadData(uint8_t* buffer, int len);
  // Shuts the socket down (both ways) without closing it.
  void ShutdownLocked();
  // Closes the socket (link thread only).
  void CloseSocket();
  void LoadSettings();
  // Waits up to `ms` or until Stop.
  void WaitRun(int ms);

  FleetReader& mFmsReader;
  C11Mutex<std::mutex> mRunMutex{"TCPLinkRun"};
  std::condition_variable mRunCond;
  // Guards the descriptor and every send.
  std::mutex mSendLock;
  int mSocket = -1;
  bool mEnabled = false;
  bool mConfigured = false;
  std::string mAddress;
  uint16_t mPort = 0;
  std::atomic<bool> mConnected{false};
  std::atomic<int> mNextReadLength{1};
  FleetRoute mRoute{FleetRoute::Peer::kFms};
  std::array<uint8_t, kReadBufferSize> mReadBuffer{};
};

#endif  // MAIN_KORA_FLEET_TCP_LINK_H_
