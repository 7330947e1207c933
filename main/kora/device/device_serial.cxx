/*
 * Opens a serial device under the platform root using the port and line settings stored by
 * SetPort, and records the tty's previous termios so Close can put them back. Read and Write pass
 * straight through to read() and write() on the descriptor. The constructors and SetPort only
 * store settings; the device is not touched until Open.
 */
#include "main/kora/device/device_serial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "main/kora/base/device_debug.h"
#include "platform/path_root.h"

DeviceSerial::DeviceSerial() { OnCreate(); }

DeviceSerial::DeviceSerial(const char* port, __serial_baudrate_type speed, __serial_databits_type size,
                           bool canonical) {
  OnCreate();
  SetPort(port, speed, size, canonical);
}

DeviceSerial::~DeviceSerial() { Close(); }

int DeviceSerial::OnCreate() {
  SetClassname("DeviceSerial");
  return 0;
}

void DeviceSerial::OnDestroy() {}

void DeviceSerial::SetPort(const char* port, __serial_baudrate_type speed, __serial_databits_type size,
                           bool canonical) {
  // A null port is stored as empty, so the next Open returns -1 without calling open().
  mPort = port != nullptr ? port : "";
  mSpeed = speed;
  mSize = size;
  mCanonical = canonical;
}

int DeviceSerial::Open(const char* port, __serial_baudrate_type speed, __serial_databits_type size, bool canonical) {
  SetPort(port, speed, size, canonical);
  return Open();
}

int DeviceSerial::Open() {
  if (mPort.IsEmpty()) return -1;
  // The descriptor is non-blocking, so a read with no byte waiting returns -1 (EAGAIN) despite
  // VMIN being 1.
  const int fd = open(PathRoot::Resolve(mPort.c_str()).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "%s:%s:%d: error: error: Cannot open device %s.%s\n", "device_serial", "Open", __LINE__,
                       mPort.c_str(), "");
    return -1;
  }
  // The new port is opened before any old one is closed: a failed Open leaves the previous port in
  // use, and a successful one restores and closes it first.
  if (mFd >= 0) Close();
  mFd = fd;
  std::memset(&mSaved, 0, sizeof(mSaved));
  // The settings restored by Close are captured on each Open, so after reopening they belong to
  // the new port.
  tcgetattr(mFd, &mSaved);
  std::memset(&mApplied, 0, sizeof(mApplied));
  // Speed and size are the termios bits themselves, so ORing them sets baud and character size;
  // for example, 9600 (13) | CS8 (48) gives 61, plus CLOCAL and CREAD.
  mApplied.c_cflag = static_cast<tcflag_t>(mSpeed | mSize | CLOCAL | CREAD);
  mApplied.c_oflag = 0;
  // Canonical mode delivers whole lines with CR turned into NL; the erase and kill characters are
  // set to 0, and the remaining control characters from index 7 up to 16 are cleared.
  if (mCanonical) {
    mApplied.c_iflag = IGNPAR | ICRNL;
    mApplied.c_lflag = ICANON;
    mApplied.c_cc[VINTR] = 0;
    mApplied.c_cc[VQUIT] = 0;
    mApplied.c_cc[VERASE] = 0;
    mApplied.c_cc[VKILL] = 0;
    mApplied.c_cc[VEOF] = 4;  // Ctrl-D
    for (int i = 7; i < 17 && i < NCCS; ++i) mApplied.c_cc[i] = 0;
  } else {
    // Raw mode has no line editing or translation, so bytes are delivered as they arrive.
    mApplied.c_iflag = IGNPAR;
    mApplied.c_lflag = 0;
  }
  // In non-canonical mode, each read asks for at least one byte and uses no inter-byte timer.
  mApplied.c_cc[VTIME] = 0;
  mApplied.c_cc[VMIN] = 1;
  // Drops input that queued up before the new settings take effect.
  tcflush(mFd, TCIFLUSH);
  tcsetattr(mFd, TCSANOW, &mApplied);
  return mFd;
}

int DeviceSerial::Read(unsigned char* buf, unsigned int len) {
  if (mFd < 0 || buf == nullptr) return -1;
  // A zero length returns without making a system call.
  if (len == 0) return 0;
  return static_cast<int>(read(mFd, buf, len));
}

int DeviceSerial::Write(const unsigned char* buf, unsigned int len) {
  if (mFd < 0 || buf == nullptr) return -1;
  if (len == 0) return 0;
  return static_cast<int>(write(mFd, buf, len));
}

void DeviceSerial::Close() {
  if (mFd < 0) return;
  // Restores the settings captured at the last Open before closing the descriptor.
  tcsetattr(mFd, TCSANOW, &mSaved);
  close(mFd);
  mFd = -1;
}
