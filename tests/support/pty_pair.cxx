/*
 * Opens a pseudo-terminal master and puts its slave in raw mode. Link places a symlink to the
 * slave where the code under test expects a serial device, and the test talks through the
 * non-blocking master. Write, Read and Received loop over non-blocking calls and short polls until
 * their bound. The constructor returns early at the first step that fails, leaving the later
 * members unset.
 */
#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {
// Waits at most `ms` for `events` on `fd`.
void PollFor(int fd, short events, int ms) {
  pollfd entry = {fd, events, 0};
  poll(&entry, 1, ms);
}
}  // namespace

PtyPair::PtyPair() {
  // The master does not block: writes to a full line and reads of an empty
  // one come back at once and the calls below wait with a bound.
  mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) return;
  char name[128] = {};
  if (ptsname_r(mMaster, name, sizeof(name)) != 0) return;
  mSlaveName = name;
  // The slave is held open here too, so the master does not see a hangup when the other side
  // closes its end.
  mSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (mSlave < 0) return;
  termios raw;
  if (tcgetattr(mSlave, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(mSlave, TCSANOW, &raw);
  }
}

PtyPair::~PtyPair() { Close(); }

bool PtyPair::Link(const std::string& hostPath) const {
  // Anything already at the path is removed first, so an old link is replaced. The call gives
  // false when no slave name was obtained.
  unlink(hostPath.c_str());
  return !mSlaveName.empty() && symlink(mSlaveName.c_str(), hostPath.c_str()) == 0;
}

bool PtyPair::Write(const std::vector<uint8_t>& bytes, std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(mMaster, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // EAGAIN means the line is full; a write of 0 also falls through to the deadline check.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    PollFor(mMaster, POLLOUT, 10);
  }
  return true;
}

bool PtyPair::Send(const std::string& bytes) const { return Write(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

std::string PtyPair::Received(std::chrono::milliseconds bound) const {
  std::string got;
  pollfd entry = {mMaster, POLLIN, 0};
  // The first wait uses the full bound and each later one 50 ms, so reading stops once the line
  // has been quiet for 50 ms after data. With a bound of 1000 ms and a burst at 200 ms, it returns
  // at about 250 ms.
  while (poll(&entry, 1, static_cast<int>(bound.count())) > 0) {
    const std::vector<uint8_t> more = ReadAvailable();
    if (more.empty()) break;
    got.append(more.begin(), more.end());
    bound = std::chrono::milliseconds(50);
  }
  return got;
}

std::vector<uint8_t> PtyPair::ReadAvailable() const {
  std::vector<uint8_t> bytes;
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = read(mMaster, buffer, sizeof(buffer));
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

std::vector<uint8_t> PtyPair::Read(size_t count, std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<uint8_t> bytes;
  // It may return fewer than count bytes when the deadline passes, or more when one drain brought
  // more than was asked.
  while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
    const std::vector<uint8_t> more = ReadAvailable();
    bytes.insert(bytes.end(), more.begin(), more.end());
    if (more.empty()) PollFor(mMaster, POLLIN, 10);
  }
  return bytes;
}

void PtyPair::Close() {
  if (mSlave >= 0) close(mSlave);
  if (mMaster >= 0) close(mMaster);
  mSlave = -1;
  mMaster = -1;
}
