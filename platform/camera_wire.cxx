/*
 * Builds, frames and carries the camera messages over a Unix stream socket. Make fills a message,
 * and Encode checks its count against WordCount and lays out type, count and words as
 * little-endian u32s. Decoder collects stream bytes and hands out whole messages, stopping for
 * good on a bad header. Send and Receive move the bytes together with SCM_RIGHTS descriptors, and
 * ValidFormat and ValidFrame check the words of received messages.
 */
#include "platform/camera_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_reader.h"
#include "main/kora/base/byte_writer.h"

namespace {
// Descriptors accepted with one receive (a BUFFERS message carries at most
// kMaxBuffers).
constexpr size_t kMaxFds = CameraWire::kMaxBuffers;
}  // namespace

// These counts are the stream's only framing: Encode refuses, and the Decoder breaks on, any type
// not listed here.
int CameraWire::WordCount(uint32_t type) {
  switch (type) {
    case kHello:
    case kFormat:
      return 4;
    case kFrame:
      return 3;
    case kBuffers:
      return 2;
    case kQueue:
      return 1;
    case kStreamOn:
    case kStreamOff:
      return 0;
    default:
      return -1;
  }
}

CameraWire::Message CameraWire::Make(uint32_t type, std::initializer_list<uint32_t> words) {
  Message message;
  message.type = type;
  for (uint32_t word : words) {
    // Words past kMaxWords are dropped; a FORMAT made with 3 words keeps count 3, so Encode
    // returns nothing for it.
    if (message.count == kMaxWords) break;
    message.words[message.count++] = word;
  }
  return message;
}

std::vector<uint8_t> CameraWire::Encode(const Message& message) {
  if (WordCount(message.type) != static_cast<int>(message.count)) return {};
  // Example: HELLO has 4 words, so 8 + 16 = 24 bytes.
  std::vector<uint8_t> bytes(8 + 4 * message.count);
  ByteWriter writer(bytes.data(), bytes.size());
  writer.Le32(message.type);
  writer.Le32(static_cast<uint32_t>(message.count));
  for (size_t i = 0; i < message.count; ++i) writer.Le32(message.words[i]);
  return bytes;
}

void CameraWire::Decoder::Feed(const uint8_t* data, size_t length) {
  if (mBroken || length == 0) return;
  mPending.insert(mPending.end(), data, data + length);
}

size_t CameraWire::Decoder::Wanted() const {
  // Example: with 5 bytes pending, 3 more finish the header; with a HELLO header and 10 bytes
  // pending, 14 more finish the 24-byte message. An unknown type asks for 1 byte, and Next then
  // reports the stream broken.
  if (mPending.size() < 8) return 8 - mPending.size();
  const int expected = WordCount(bytecodec::GetLe32(mPending.data()));
  const size_t size = 8 + 4 * static_cast<size_t>(expected < 0 ? 0 : expected);
  return size > mPending.size() ? size - mPending.size() : 1;
}

CameraWire::Decoder::Result CameraWire::Decoder::Next(Message* message) {
  if (mBroken) return kBroken;
  if (mPending.size() < 8) return kNeedMore;
  ByteReader header(mPending.data(), 8);
  const uint32_t type = header.Le32();
  const uint32_t count = header.Le32();
  const int expected = WordCount(type);
  // Once broken, the pending bytes are dropped and later Feed and Next calls do nothing.
  if (expected < 0 || count != static_cast<uint32_t>(expected)) {
    mBroken = true;
    mPending.clear();
    return kBroken;
  }
  const size_t size = 8 + 4 * static_cast<size_t>(count);
  if (mPending.size() < size) return kNeedMore;
  ByteReader body(mPending.data() + 8, size - 8);
  message->type = type;
  message->count = count;
  for (size_t i = 0; i < count; ++i) message->words[i] = body.Le32();
  // Only this message's bytes are removed; bytes of the next message that came in the same read
  // stay pending.
  mPending.erase(mPending.begin(), mPending.begin() + static_cast<std::ptrdiff_t>(size));
  return kMessage;
}

bool CameraWire::ValidFormat(const Message& message) {
  if ((message.type != kHello && message.type != kFormat) || message.count != 4) return false;
  const uint32_t width = message.words[0];
  const uint32_t height = message.words[1];
  const uint32_t fps = message.words[3];
  return width >= kMinSide && width <= kMaxSide && height >= kMinSide && height <= kMaxSide && width % 2 == 0 &&
         height % 2 == 0 && message.words[2] == kFourccNv12 && fps >= 1 && fps <= kMaxFps;
}

bool CameraWire::ValidFrame(const Message& message, uint32_t count, uint32_t length) {
  // FRAME words are index, sequence and bytesused: the index must name an existing buffer, and
  // bytesused must be 1..length.
  return message.type == kFrame && message.count == 3 && message.words[0] < count && message.words[2] > 0 &&
         message.words[2] <= length;
}

bool CameraWire::Send(int socket, const Message& message, const int* fds, size_t fdCount) {
  const std::vector<uint8_t> bytes = Encode(message);
  if (bytes.empty() || fdCount > kMaxFds) {
    errno = EINVAL;
    return false;
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    iovec part{const_cast<uint8_t*>(bytes.data() + sent), bytes.size() - sent};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
    // Descriptors go only with the first sendmsg, so resending the rest after a partial send does
    // not pass them twice.
    if (sent == 0 && fdCount > 0) {
      header.msg_control = control;
      header.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
      cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
      std::memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fdCount);
    }
    const ssize_t n = sendmsg(socket, &header, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking socket with a full buffer: the messages are tiny and
      // the peer reads continuously, so wait briefly for room.
      usleep(1000);
      continue;
    }
    // A send of 0 bytes ends the attempt just as any other error does.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

long CameraWire::Receive(int socket, uint8_t* data, size_t length, std::vector<int>* fds, int flags) {
  iovec part{data, length};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC makes each received descriptor close-on-exec as it arrives.
    n = recvmsg(socket, &header, flags | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    // Example: 3 descriptors give CMSG_LEN(12) - CMSG_LEN(0) = 12 bytes, so count is 3.
    const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
      if (fds != nullptr) {
        fds->push_back(fd);
      } else {
        // With no list to take them, received descriptors are closed so none stay open.
        close(fd);
      }
    }
  }
  // Descriptors cut off by a short control buffer were closed by the kernel
  // (MSG_CTRUNC); the message that needed them then fails its count check.
  return static_cast<long>(n);
}
