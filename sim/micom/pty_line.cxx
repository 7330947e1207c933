/*
 * Creates a pseudo-terminal pair, sets it raw, and points a host path at it through a symlink. The
 * simulator reads and writes the master end. The slave end stays open for the object's life.
 */
#include "sim/micom/pty_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool PtyLine::Open(const std::string& link, std::string* error) {
  // Non-blocking, so the simulators' read loops return when the line is empty.
  mMaster = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  char name[128];
  if (!mMaster.valid() || grantpt(mMaster.get()) != 0 || unlockpt(mMaster.get()) != 0 ||
      ptsname_r(mMaster.get(), name, sizeof(name)) != 0) {
    *error = std::string("no pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  mName = name;
  // Keeping the slave open stops master reads from failing with EIO while the device has not
  // opened its side.
  mSlave = UniqueFd(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!mSlave.valid()) {
    *error = mName + ": " + std::strerror(errno);
    return false;
  }
  struct termios raw;
  if (tcgetattr(mSlave.get(), &raw) == 0) {
    // Raw mode passes every byte unchanged, with no echo, line editing or newline translation.
    cfmakeraw(&raw);
    tcsetattr(mSlave.get(), TCSANOW, &raw);
  }
  // Removes any earlier link so symlink can replace it; a missing link is not an error.
  unlink(link.c_str());
  if (symlink(name, link.c_str()) != 0) {
    *error = link + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void PtyLine::Write(const uint8_t* bytes, size_t size) {
  // Write errors are ignored and the bytes are dropped.
  if (write(mMaster.get(), bytes, size) < 0) {
    // Nobody reads: lost, as on a line.
  }
}
