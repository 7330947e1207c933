/*
 * Connects as a client to a Unix stream socket, sends whole byte buffers over it and reads
 * PacketIPC packets from it one field at a time. pollIPC waits on an eventfd, used only to wake
 * it, and on the connection. readIPC then runs a small state machine: PrepareField chooses how
 * many bytes the next field needs, and CheckField checks each finished field. The packet builds up
 * in one piece in mBuffer until isPacketDone reports it. Writers on other threads share mFd and
 * mConnected with the reader and are serialised by mWriteMutex, which closeIPC takes before
 * mCloseMutex. copyBuff2Packet and copyPacket2Buff convert between a complete buffer and a
 * PacketIPC.
 */
#include "main/kora/algorithm/ipc_sock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_reader.h"
#include "main/kora/base/byte_writer.h"
#include "main/kora/base/device_debug.h"
#include "platform/path_root.h"

namespace {
// The sleep follows every failed attempt, the last one included, so when all 10 attempts fail the
// constructor blocks for about 5 s.
constexpr std::chrono::milliseconds kInitRetryInterval{500};
// Each header field and the end mark is one 4-byte little-endian word, and the reader always reads
// a word as a single unit.
constexpr uint32_t kFieldSize = 4;

void LogError(const char* what) {
  // errno is copied before anything else runs, so the message reports the failure the caller just
  // hit and not one caused by the logging.
  const int error = errno;
  DeviceDebug::Print(DeviceDebug::Red, "%s: %s%s\n", what, strerror(error), "");
}
}  // namespace

// The packet buffer starts zeroed. Poll entries start at -1, and poll ignores negative descriptors
// until real ones are set.
IPCSock::IPCSock(SockMode mode) : mMode(mode), mBuffer(new uint8_t[PacketIPC::kBufferSize]()) {
  mPoll[0] = {-1, POLLIN, 0};
  mPoll[1] = {-1, POLLIN, 0};
  // The eventfd is non-blocking, so draining it in pollIPC cannot stall. If it fails, mWakeFd
  // stays negative, poll ignores entry 0, and wake does nothing.
  mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  mPoll[0].fd = mWakeFd;
  // The reader is set to expect a start mark before any connection exists, so the first readIPC
  // reads 4 bytes without calling PrepareField.
  ResetReader();
  // If all attempts fail, mInit stays false and connectIPC refuses to connect until initSock
  // succeeds.
  for (int attempt = 0; attempt < kInitAttempts; ++attempt) {
    if (initSock()) break;
    std::this_thread::sleep_for(kInitRetryInterval);
  }
}

IPCSock::~IPCSock() {
  CloseSocket();
  if (mWakeFd >= 0) close(mWakeFd);
}

// Makes a fresh, unconnected descriptor and does not close an earlier one; the callers shown here
// close the old descriptor first.
bool IPCSock::initSock() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LogError("socket");
    return false;
  }
  // Taken so that a concurrent writeIPC sees either the old state or the new unconnected
  // descriptor with mConnected false, which makes it refuse.
  std::lock_guard<std::mutex> lock(mWriteMutex);
  mFd.store(fd);
  mConnected.store(false);
  // The connection entry is emptied so pollIPC cannot report events left over from the old
  // descriptor; connectIPC fills it in after a successful connect.
  mPoll[1].fd = -1;
  mPoll[1].revents = 0;
  mInit = true;
  return true;
}

int IPCSock::pollIPC() {
  mPoll[0].revents = 0;
  mPoll[1].revents = 0;
  // While unconnected, entry 1 is -1 and poll ignores it, so the only outcomes are a wake, the
  // 5000 ms time-out or an error.
  const int ready = poll(mPoll, 2, kPollTimeoutMs);
  if (ready == 0) return kPollTimeout;
  if (ready < 0) {
    // An interrupted poll is reported as "nothing ready", and the caller simply polls again.
    if (errno == EINTR) return 0;
    DeviceDebug::Print(DeviceDebug::Red, "poll error!%s\n", "");
    return kPollError;
  }
  // A wake takes priority even when input is also pending. One read of the eventfd resets its
  // counter to zero. poll is level-triggered, so pending input is reported on the next call.
  if (mPoll[0].revents & POLLIN) {
    uint64_t count = 0;
    (void)read(mWakeFd, &count, sizeof(count));
    return kPollTimeout;
  }
  // Errors and hang-ups are passed on as input so that readIPC's recv sees the failure or end of
  // stream and closes the connection.
  if (mPoll[1].fd >= 0 && (mPoll[1].revents & (POLLIN | POLLERR | POLLHUP))) return kPollInput;
  return 0;
}

void IPCSock::wake() {
  const uint64_t one = 1;
  // Each wake adds 1 to the eventfd counter, and any number of wakes before the next poll collapse
  // into a single wake-up.
  if (mWakeFd >= 0) (void)write(mWakeFd, &one, sizeof(one));
}

bool IPCSock::ConnectWithin(int fd, const sockaddr_un& address, std::chrono::milliseconds bound) {
  // A listener that does not accept (its backlog full: a hung algorithm
  // process) must not hold the caller: the attempt does not block, and a
  // connection still in progress is waited for at most `bound`.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  // An immediate success or a failure other than EINPROGRESS skips the wait, so a refused
  // connection returns at once.
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&entry, 1, static_cast<int>(bound.count()));
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof(error);
    // SO_ERROR gives the outcome of the asynchronous connect. It is copied into errno so the
    // caller's log line names that error.
    if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0) {
      connected = error == 0;
      errno = error;
    } else if (ready == 0) {
      errno = ETIMEDOUT;
    }
  }
  // The link itself blocks on its writes as before.
  const int saved = errno;
  if (fcntl(fd, F_SETFL, flags) != 0) return false;
  errno = saved;
  return connected;
}

bool IPCSock::connectIPC(std::chrono::milliseconds bound) {
  // Only a client whose socket was created at least once may connect.
  if (mMode != SOCK_MODE_CLIENT || !mInit) return false;
  const std::string path = PathRoot::Resolve(kSocketPath);
  // sun_path holds 108 bytes, terminator included, so a resolved path of 108 characters is
  // rejected and one of 107 fits.
  if (path.size() > kMaxPathLength) {
    DeviceDebug::Print(DeviceDebug::Red, "connect error: socket path of %zu characters is too long: %s%s\n",
                       path.size(), path.c_str(), "");
    return false;
  }
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Copies the terminator as well, which the size check above leaves room for.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // The reader or a failed attempt may have closed the descriptor, so a new one is made before
  // connecting.
  int fd = mFd.load();
  if (fd < 0) {
    if (!initSock()) return false;
    fd = mFd.load();
  }
  if (!ConnectWithin(fd, address, bound)) {
    // The error is logged only when mConnectFailure.Failed() returns true, so a connect that keeps
    // failing does not log on every retry.
    if (mConnectFailure.Failed()) LogError("connect error");
    // A failed attempt leaves the socket in an undefined state: start anew.
    CloseSocket();
    initSock();
    return false;
  }
  // A new connection: the earlier outages are over.
  mConnectFailure.Ended();
  mNoConnection.Ended();
  mWriteFailure.Ended();
  // The socket path is in a shared folder: only a peer running as our user
  // (or as root) is the algorithm process.
  ucred credentials = {};
  socklen_t size = sizeof(credentials);
  // If the credentials cannot be read, the peer is refused just as one with a foreign uid would
  // be.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      (credentials.uid != geteuid() && credentials.uid != 0)) {
    DeviceDebug::Print(DeviceDebug::Red, "IPC peer at %s refused: uid %u pid %d%s\n", path.c_str(),
                       static_cast<unsigned>(credentials.uid), static_cast<int>(credentials.pid), "");
    CloseSocket();
    initSock();
    return false;
  }
  mConnected.store(true);
  // Poll entry 1 is empty here after any close, so the new connection's descriptor is put in it.
  if (mPoll[1].fd < 0) mPoll[1].fd = fd;
  // Discards any half-read packet from an earlier connection so its bytes cannot merge with the
  // new stream.
  ResetReader();
  return true;
}

void IPCSock::ResetReader() {
  mState = kStart;
  mOffset = 0;
  mRemain = kFieldSize;
  mDone = false;
}

// Runs once the previous field is complete (mRemain is 0). Only kStart rewinds mOffset, so a
// packet builds up in one piece: start mark at bytes 0-3, sequence 4-7, command 8-11, length
// 12-15, then the data and the end mark.
void IPCSock::PrepareField() {
  switch (mState) {
    case kStart:
      mOffset = 0;
      mRemain = kFieldSize;
      break;
    case kSequence:
    case kCommand:
    case kLength:
    case kEnd:
      mRemain = kFieldSize;
      break;
    case kData:
      // A packet with no data goes straight to its end mark; for example, length 0 means 4 more
      // bytes, read at offset 16.
      if (mLength == 0) {
        mState = kEnd;
        mRemain = kFieldSize;
      } else {
        mRemain = mLength;
      }
      break;
    default:
      ResetReader();
      break;
  }
}

bool IPCSock::CheckField() {
  switch (mState) {
    case kStart:
      if (bytecodec::GetLe32(mBuffer.get()) != PacketIPC::kStartMark) {
        // Not a start mark: look for one a byte further on.
        if (!mOutOfSync) DeviceDebug::Print(DeviceDebug::Red, "IPC stream out of step, looking for a start mark%s\n", "");
        mOutOfSync = true;
        // Slides the window one byte. For bytes A B C D that are not a start mark, B C D move to
        // offsets 0-2 and the next recv reads a single byte into offset 3, so a start mark at any
        // byte offset is eventually found.
        std::memmove(mBuffer.get(), mBuffer.get() + 1, kFieldSize - 1);
        mOffset = kFieldSize - 1;
        mRemain = 1;
        mDone = false;
        return true;
      }
      mOutOfSync = false;
      mState = kSequence;
      return true;
    case kSequence:
    case kCommand:
      ++mState;
      return true;
    case kLength:
      // The length is the fourth header word, at byte offset 12 of the accumulated packet.
      mLength = bytecodec::GetLe32(mBuffer.get() + 12);
      // Returns false so that readIPC closes the connection. The over-long length is kept in
      // mLength for its log line.
      if (mLength > PacketIPC::kMaxLength) {
        ResetReader();
        return false;
      }
      mState = kData;
      return true;
    case kData:
      mState = kEnd;
      return true;
    case kEnd:
      // The end mark sits right after the data; for length 8 it is read from byte kHeaderSize + 8.
      if (bytecodec::GetLe32(mBuffer.get() + PacketIPC::kHeaderSize + mLength) != PacketIPC::kEndMark) {
        DeviceDebug::Print(DeviceDebug::Red, "IPC packet without end mark dropped (length %u)%s\n", mLength, "");
        ResetReader();
        // A wrong end mark drops only this packet. The connection stays open and the reader goes
        // back to looking for a start mark.
        return true;
      }
      // mOffset is left alone, so the whole packet stays readable through getBufferIPC until the
      // next readIPC's PrepareField rewinds it.
      mDone = true;
      mState = kStart;
      return true;
    default:
      ResetReader();
      return true;
  }
}

int IPCSock::readIPC() {
  // Preparing the next field comes first. After a finished packet this rewinds mOffset, so the
  // packet must be taken before calling again.
  if (mRemain == 0) PrepareField();
  const int fd = mFd.load();
  // Reads only when the last pollIPC reported events on the connection. Otherwise it returns the
  // descriptor while connected and -1 after a close.
  if (fd < 0 || !mConnected.load() || (mPoll[1].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
    return mConnected.load() ? fd : -1;
  }
  // Never reads more than mRemain, so one recv stays inside the current field. MSG_DONTWAIT keeps
  // a spurious wake-up from blocking the reader.
  const ssize_t count = recv(fd, mBuffer.get() + mOffset, mRemain, MSG_DONTWAIT);
  if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return fd;
  // A closed connection is handed on before it is logged.
  if (count <= 0) {
    // errno is kept across CloseByReader, whose close and handler could change it before LogError
    // reads it.
    const int error = errno;
    CloseByReader();
    errno = error;
    if (count < 0) LogError("read error");
    else DeviceDebug::Print(DeviceDebug::Red, "read error: connection closed by the peer%s\n", "");
    return -1;
  }
  mOffset += static_cast<size_t>(count);
  mRemain -= static_cast<size_t>(count);
  if (mRemain == 0 && !CheckField()) {
    CloseByReader();
    DeviceDebug::Print(DeviceDebug::Red, "IPC packet length %u over %u: connection closed%s\n", mLength,
                       PacketIPC::kMaxLength, "");
    return -1;
  }
  return fd;
}

void IPCSock::CloseByReader() {
  closeIPC();
  // The handler runs after the close, so it already sees isConnected() false.
  if (mClosed) mClosed();
}

bool IPCSock::PeerGone() {
  // Takes only mCloseMutex. That stops the descriptor being closed and reused while it is polled,
  // without waiting behind a writer that holds mWriteMutex.
  std::lock_guard<std::mutex> lock(mCloseMutex);
  const int fd = mFd.load();
  if (fd < 0 || !mConnected.load()) return true;
  // POLLRDHUP reports the peer's shutdown even when unread data is still queued. A zero time-out
  // means this never blocks.
  pollfd entry{fd, POLLRDHUP, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool IPCSock::isPacketDone() {
  const bool done = mDone;
  // Cleared on read so each finished packet is reported exactly once.
  mDone = false;
  return done;
}

size_t IPCSock::getBufferIPC(uint8_t* out, size_t size) const {
  // Copies from the start of the packet, clipped to the caller's size; for example, 28 bytes read
  // and a size of 16 copy 16.
  const size_t count = mOffset < size ? mOffset : size;
  std::memcpy(out, mBuffer.get(), count);
  return count;
}

int IPCSock::writeIPC(const uint8_t* buffer, size_t length) {
  std::lock_guard<std::mutex> lock(mWriteMutex);
  const int fd = mFd.load();
  if (fd < 0 || !mConnected.load()) {
    if (mNoConnection.Failed()) DeviceDebug::Print(DeviceDebug::Red, "client fd invalid%s\n", "");
    return 0;
  }
  size_t sent = 0;
  // send may take only part of the buffer, so it loops until everything has gone. The socket is
  // blocking, so a full socket holds the write mutex here until space frees.
  while (sent < length) {
    // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE error instead of a SIGPIPE signal.
    const ssize_t count = send(fd, buffer + sent, length - sent, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      // A peer that closed the connection is reported by the reader, which
      // sees the close; any other failure is said here.
      const bool peerGone = errno == EPIPE || errno == ECONNRESET;
      if (!peerGone && mWriteFailure.Failed()) LogError("write fail!");
      return 0;
    }
    sent += static_cast<size_t>(count);
  }
  // The two counts are added rather than combined with ||, so both Ended() calls always run.
  const uint64_t failures = mNoConnection.Ended() + mWriteFailure.Ended();
  if (failures > 0) {
    DeviceDebug::Print(DeviceDebug::White, "IPC writes go through again after %llu failures%s\n",
                       static_cast<unsigned long long>(failures), "");
  }
  return 1;
}

void IPCSock::closeIPC() {
  std::lock_guard<std::mutex> lock(mWriteMutex);
  // Lock order is write mutex, then close mutex. PeerGone takes only the close mutex, so it never
  // waits for a blocked writer.
  std::lock_guard<std::mutex> closing(mCloseMutex);
  // The exchange means only one caller gets the descriptor to close; a second closeIPC finds -1
  // and closes nothing.
  const int fd = mFd.exchange(-1);
  mConnected.store(false);
  mPoll[1].fd = -1;
  if (fd >= 0) close(fd);
}

void IPCSock::CloseSocket() { closeIPC(); }

int IPCSock::copyBuff2Packet(const uint8_t* buffer, size_t size, PacketIPC* packet) {
  ByteReader reader(buffer, size);
  packet->start = reader.Le32();
  packet->sequence = reader.Le32();
  packet->command = reader.Le32();
  packet->length = reader.Le32();
  // The length is checked against what remains before the subtraction, so the subtraction cannot
  // wrap. For length 8 and a 27-byte buffer, 11 bytes remain after the header, and 11 - 8 = 3 is
  // under 4, so the result is -1.
  if (!reader.ok() || packet->start != PacketIPC::kStartMark || packet->length > reader.remaining() ||
      reader.remaining() - packet->length < 4) {
    return -1;
  }
  packet->data.assign(reader.current(), reader.current() + packet->length);
  reader.Skip(packet->length);
  packet->end = reader.Le32();
  if (!reader.ok() || packet->end != PacketIPC::kEndMark) return -1;
  // For example, length 8 returns 28: 16 header bytes, the data and the 4-byte end mark.
  return static_cast<int>(PacketIPC::kOverhead + packet->length);
}

int IPCSock::copyPacket2Buff(PacketIPC& packet, uint8_t* buffer, size_t size) {
  // A packet whose data size disagrees with its length field is rejected before anything is
  // written.
  if (packet.data.size() != packet.length || packet.Size() > size) return -1;
  ByteWriter writer(buffer, size);
  writer.Le32(packet.start);
  writer.Le32(packet.sequence);
  writer.Le32(packet.command);
  writer.Le32(packet.length);
  if (packet.length > 0) writer.Bytes(packet.data.data(), packet.length);
  writer.Le32(packet.end);
  // Swapping with an empty vector releases the data's storage, not just its contents. This happens
  // before the writer's state is checked.
  std::vector<uint8_t>().swap(packet.data);
  return writer.ok() ? static_cast<int>(writer.position()) : -1;
}
