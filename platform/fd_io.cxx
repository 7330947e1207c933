#include "platform/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// Calls `transfer(done)` (the bytes moved by one read or write from offset
// `done`) until `length` bytes have moved.
template <typename Transfer>
bool TransferFully(size_t length, Transfer transfer) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = transfer(done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReadFully(int fd, void* data, size_t length) {
  uint8_t* bytes = static_cast<uint8_t*>(data);
  return TransferFully(length, [&](size_t done) { return ::read(fd, bytes + done, length - done); });
}

bool WriteFully(int fd, const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  return TransferFully(length, [&](size_t done) { return ::write(fd, bytes + done, length - done); });
}
