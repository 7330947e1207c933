#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "platform/fd_io.h"

PtyPair::PtyPair() {
  mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) return;
  char name[128] = {};
  if (ptsname_r(mMaster, name, sizeof(name)) != 0) return;
  mSlaveName = name;
  mSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (mSlave < 0) return;
  termios raw;
  if (tcgetattr(mSlave, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(mSlave, TCSANOW, &raw);
  }
}

PtyPair::~PtyPair() {
  if (mSlave >= 0) close(mSlave);
  if (mMaster >= 0) close(mMaster);
}

bool PtyPair::Link(const std::string& hostPath) const {
  unlink(hostPath.c_str());
  return !mSlaveName.empty() && symlink(mSlaveName.c_str(), hostPath.c_str()) == 0;
}

bool PtyPair::Send(const std::string& bytes) const { return WriteFully(mMaster, bytes.data(), bytes.size()); }

std::string PtyPair::Received(std::chrono::milliseconds bound) const {
  std::string got;
  pollfd entry = {mMaster, POLLIN, 0};
  while (poll(&entry, 1, static_cast<int>(bound.count())) > 0) {
    char buffer[256];
    const ssize_t n = read(mMaster, buffer, sizeof(buffer));
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
    bound = std::chrono::milliseconds(50);
  }
  return got;
}
