/*
 * Reads one request record from a client socket. Read waits through WaitReadable, using the long
 * first-bytes wait before any byte arrives and the short pause after that, until NeededLength is
 * met. It then drains whatever is already queued without waiting, and reports whether the record
 * is complete.
 */
#include "main/kora/state/web_record_reader.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

constexpr std::chrono::milliseconds WebRecordReader::kPause;
constexpr std::chrono::milliseconds WebRecordReader::kFirstBytesWait;

bool WebRecordReader::WaitReadable(int fd, std::chrono::milliseconds wait) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
  const nfds_t count = mWakeFd >= 0 ? 2 : 1;
  for (;;) {
    const int ready = poll(fds, count, static_cast<int>(wait.count()));
    // A signal restarts the poll with the full wait again.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // A readable wake descriptor ends the wait even when the client also has data ready.
    if (count == 2 && (fds[1].revents & POLLIN) != 0) return false;
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

bool WebRecordReader::Read(int fd, WebPacket& packet) const {
  packet.Clear();
  size_t received = 0;
  uint8_t* bytes = packet.data();
  while (WebPacket::NeededLength(bytes, received) > received && received < WebPacket::kSize) {
    if (!WaitReadable(fd, received == 0 ? mFirstBytesWait : mPause)) break;
    // MSG_DONTWAIT keeps recv from blocking, so only poll bounds how long a read can take.
    const ssize_t got = recv(fd, bytes + received, WebPacket::kSize - received, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) break;
    received += static_cast<size_t>(got);
  }
  // What else the client already wrote belongs to the same record (the
  // front end sends the whole 11264 bytes; the answer is as long).
  while (received < WebPacket::kSize) {
    const ssize_t got = recv(fd, bytes + received, WebPacket::kSize - received, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received += static_cast<size_t>(got);
  }
  packet.set_length(received);
  return received > 0 && WebPacket::NeededLength(bytes, received) <= received;
}
