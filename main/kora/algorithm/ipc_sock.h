// IPCSock: a Unix stream socket endpoint carrying PacketIPC packets, with an
// incremental packet reader. kora7 uses it in client mode towards the
// algorithm process at "/tmp/IPC_DSM" (under the path root).
//
// The reader (pollIPC, readIPC, isPacketDone, getBufferIPC) runs on one
// thread; writeIPC may be called from any thread and is serialised by the
// write mutex, under which the reader also closes the connection.
// PeerGone may be called from any thread.
#ifndef MAIN_KORA_IPC_SOCK_H_
#define MAIN_KORA_IPC_SOCK_H_

#include <poll.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "main/kora/algorithm/packet_ipc.h"
#include "main/kora/base/outage_log.h"

enum SockMode {
  SOCK_MODE_SERVER = 0,
  SOCK_MODE_CLIENT = 1,
};

class IPCSock {
 public:
  static constexpr const char* kSocketPath = "/tmp/IPC_DSM";
  // Longest socket path that fits the address (with its terminator).
  static constexpr size_t kMaxPathLength = 107;
  static constexpr int kPollTimeoutMs = 5000;
  static constexpr int kInitAttempts = 10;
  static constexpr std::chrono::milliseconds kConnectWait{100};

  // pollIPC results.
  static constexpr int kPollTimeout = 1;
  static constexpr int kPollError = 2;
  static constexpr int kPollInput = 4;

  // Creates the socket, up to 10 attempts 500 ms apart.
  explicit IPCSock(SockMode mode);
  ~IPCSock();

  IPCSock(const IPCSock&) = delete;
  IPCSock& operator=(const IPCSock&) = delete;

  // Creates the stream socket and the poll pair; true on success.
  bool initSock();
  bool isInit() const { return mInit; }

  // Waits up to 5000 ms: kPollTimeout on time-out (or when woken),
  // kPollError on error ("poll error!"), kPollInput when the connection has
  // input or an error, 0 otherwise.
  int pollIPC();
  // Makes a waiting (or the next) pollIPC return at once.
  void wake();

  // Connects to the socket path without blocking: a listener that does not
  // accept fails the attempt at once, one still connecting is waited for at
  // most `bound`. The peer must run as our user or as root, else the
  // connection is refused with a log line. True when connected.
  bool connectIPC(std::chrono::milliseconds bound = kConnectWait);
  bool isConnected() const { return mFd.load() >= 0 && mConnected.load(); }

  // One step of the packet reader after pollIPC reported input. Returns the
  // connection descriptor; -1 when the connection is (or was) closed: after
  // a read error, the peer's close, or a length that cannot fit the buffer.
  // Such a close is handed to the close handler before it is logged.
  int readIPC();
  // Called on the reader's thread as soon as readIPC closes the connection,
  // before the close is logged: whoever waits on the connection learns of
  // it at once, however long a log line takes on a busy box. Set before
  // reading.
  void SetCloseHandler(std::function<void()> handler) { mClosed = std::move(handler); }
  // True when there is no connection or its peer has closed it, also when
  // the reader has not read the close yet. Never waits for a writer.
  bool PeerGone();
  // True once after a whole packet has been read.
  bool isPacketDone();
  // Copies the bytes of the packet read so far (at most `size`); returns
  // their number.
  size_t getBufferIPC(uint8_t* out, size_t size) const;
  // The number of bytes of the packet read so far.
  size_t bufferedIPC() const { return mOffset; }

  // Sends all `length` bytes (MSG_NOSIGNAL). 1 on success; 0 with "client fd
  // invalid" when there is no connection, with "write fail!" when sending
  // fails (each said once per outage, and its end once); a peer that closed
  // the connection is left to the reader, which sees the close.
  int writeIPC(const uint8_t* buffer, size_t length);

  // Closes the connection under the write mutex.
  void closeIPC();

  // Parses a whole packet; -1 when a mark is wrong or the bytes are short,
  // else 20 + length.
  static int copyBuff2Packet(const uint8_t* buffer, size_t size, PacketIPC* packet);
  // Serialises a packet and releases its data; -1 when it does not fit,
  // else 20 + length.
  static int copyPacket2Buff(PacketIPC& packet, uint8_t* buffer, size_t size);

 private:
  enum ReaderState { kStart = 0, kSequence = 1, kCommand = 2, kLength = 3, kData = 4, kEnd = 5 };

  bool ConnectWithin(int fd, const sockaddr_un& address, std::chrono::milliseconds bound);
  void PrepareField();
  // Checks a completed field; false when the connection must be dropped
  // (a length over the limit, left in mLength).
  bool CheckField();
  void ResetReader();
  void CloseSocket();
  // The reader drops the connection: closes it and calls the close handler.
  void CloseByReader();

  const SockMode mMode;
  bool mInit = false;
  // Entry 0 carries the wake-up descriptor (a client has no listening
  // socket); entry 1 the connection.
  pollfd mPoll[2];
  int mWakeFd = -1;
  std::atomic<int> mFd{-1};
  std::atomic<bool> mConnected{false};
  std::mutex mWriteMutex;
  // Taken (after the write mutex) while the descriptor is closed, and by
  // PeerGone, which must not wait for a writer blocked on a full socket.
  std::mutex mCloseMutex;
  std::function<void()> mClosed;
  OutageLog mConnectFailure;
  OutageLog mNoConnection;
  OutageLog mWriteFailure;

  uint32_t mLength = 0;
  size_t mOffset = 0;
  size_t mRemain = 0;
  bool mDone = false;
  bool mOutOfSync = false;
  int mState = kStart;
  std::unique_ptr<uint8_t[]> mBuffer;
};

#endif  // MAIN_KORA_IPC_SOCK_H_
