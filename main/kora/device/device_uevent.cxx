/*
 * Listens on a kernel device-event socket. Each pass of the loop waits up to 100 ms in poll, then
 * tries one non-blocking receive into a fixed buffer, parses the bytes into the member message and
 * hands it to Parse. Parse turns camera-decoder faults into camera callbacks and the platform
 * power-off notice into the uevent callback. A socket overrun is logged once per burst and the
 * loop goes on, while hang-up, a persistent error or any other receive failure ends the thread.
 * The stop flag is checked once per pass.
 */
#include "main/kora/device/device_uevent.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "platform/uevent_socket.h"

namespace {
constexpr char kSource[] = "device_uevent";

// Copies a string_view into a string so it can be printed with %s, which needs a terminated
// buffer.
std::string Text(std::string_view value) { return std::string(value); }
}  // namespace

DeviceUevent::DeviceUevent() { OnCreate(); }

DeviceUevent::~DeviceUevent() { OnDestroy(); }

int DeviceUevent::OnCreate() {
  SetClassname("DeviceUevent");
  return 0;
}

// The thread is stopped before the socket is closed and the callbacks cleared, so Run no longer
// uses them.
void DeviceUevent::OnDestroy() {
  StopUntilExit();
  if (mFd >= 0) close(mFd);
  mFd = -1;
  mSdCallback = nullptr;
  mCameraCallback = nullptr;
  mUeventCallback = nullptr;
}

void DeviceUevent::Camera(int reason) {
  if (mCameraCallback) mCameraCallback(reason);
}

void DeviceUevent::Disconnected() {
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                     "%s:%s:%d: error: device: disconnected\n%s\n", kSource, "Run", __LINE__, "");
}

void DeviceUevent::Run() {
  const char* step = "socket";
  // UeventSocket::Open reports the step that failed through `step`, which selects the log message;
  // "socket" stays when no other step is reported.
  mFd = UeventSocket::Open(&step);
  if (mFd < 0) {
    if (std::strcmp(step, "bind") == 0) {
      KORA_ERROR_LINE(kSource, "bind error: %s", std::strerror(errno));
    } else {
      KORA_ERROR_LINE(kSource, "socket creating failed: %s", std::strerror(errno));
    }
    return;
  }
  DeviceDebug::Print(DeviceDebug::White, "Running ...%s\n", "");
  bool overrun = false;  // said for the burst that overran the socket
  while (!mStop.load()) {
    pollfd entry = {mFd, POLLIN, 0};
    const int ready = poll(&entry, 1, kPollMs);
    if (ready == 0) overrun = false;  // the burst is over: the queue ran empty
    // An overrun socket also shows POLLERR until the error is read below.
    if (ready > 0 && (entry.revents & (POLLHUP | POLLNVAL)) != 0) {
      Disconnected();
      return;
    }
    // Cleared before each receive so fields of the previous event do not carry over into the next
    // Parse.
    InitResult();
    iovec part = {mBuffer, sizeof(mBuffer)};
    msghdr header;
    std::memset(&header, 0, sizeof(header));
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // The receive also runs after a poll timeout; with MSG_DONTWAIT that simply yields EAGAIN and
    // another pass.
    const ssize_t length = recvmsg(mFd, &header, MSG_DONTWAIT);
    if (length < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // A burst of events overran the socket: those are lost, the ones
        // after them (an ignition-off notice) still count.
        if (!overrun) KORA_ERROR_LINE(kSource, "events lost: the socket overran");
        overrun = true;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Nothing to read; an error the poll reported that no read clears
        // would have the loop spin.
        if (ready > 0 && (entry.revents & POLLERR) != 0) {
          Disconnected();
          return;
        }
        continue;
      }
      // Any other receive error ends the thread; the socket is not reopened.
      KORA_ERROR_LINE(kSource, "Receive failed");
      return;
    }
    // Messages shorter than the minimum, or cut off by the buffer (MSG_TRUNC), are dropped rather
    // than parsed in part.
    if (static_cast<size_t>(length) < UeventMessage::kMinLength || (header.msg_flags & MSG_TRUNC) != 0) {
      KORA_ERROR_LINE(kSource, "Invalid Message");
      continue;
    }
    mMessage.Parse(mBuffer, static_cast<size_t>(length));
    Parse();
  }
}

// The order decides what is handled. An i2c event ends after the decoder checks, and video4linux
// only logs. Any event carrying a TV-decoder signal field stops there. Only after all that is the
// platform power-off notice considered. Every camera call passes reason 0.
void DeviceUevent::Parse() {
  const UeventMessage& m = mMessage;
  if (m.subsystem == "i2c") {
    if (UeventMessage::Matches(m.driver, "px2089k")) {
      if (UeventMessage::Matches(m.detect, "online")) {
        DeviceDebug::Print(DeviceDebug::White, "PX2089K: online%s\n", "");
      } else if (UeventMessage::Matches(m.detect, "offline")) {
        Camera(0);
        DeviceDebug::Print(DeviceDebug::White, "PX2089K: offline%s\n", "");
      } else if (UeventMessage::Matches(m.detect, "initial_broken")) {
        Camera(0);
        DeviceDebug::Print(DeviceDebug::White, "PX2089K: initial_broken%s\n", "");
      }
    }
    if (UeventMessage::Matches(m.driver, "pi6008k")) {
      if (UeventMessage::Matches(m.detect, "online")) {
        DeviceDebug::Print(DeviceDebug::White, "PI6008K: online%s\n", "");
      } else if (UeventMessage::Matches(m.detect, "offline")) {
        Camera(0);
        DeviceDebug::Print(DeviceDebug::White, "PI6008K: offline%s\n", "");
      } else if (UeventMessage::Matches(m.detect, "error")) {
        Camera(0);
        DeviceDebug::Print(DeviceDebug::White, "PI6008K: error detect%s\n", "");
      }
    }
    return;
  }
  if (m.subsystem == "video4linux") {
    if (m.added) DeviceDebug::Print(DeviceDebug::White, "Add %s%s\n", Text(m.devname).c_str(), "");
    if (m.removed) DeviceDebug::Print(DeviceDebug::White, "Removed %s%s\n", Text(m.devname).c_str(), "");
    return;
  }
  // A non-empty signal field ends parsing even when its value is not NO_SIGNAL.
  if (!m.tvdsig.empty()) {
    if (UeventMessage::Matches(m.tvdsig, "NO_SIGNAL")) Camera(0);
    return;
  }
  if (m.subsystem == "platform" && UeventMessage::Matches(m.poweroff, "true")) {
    DeviceDebug::Print(DeviceDebug::White, "==================== POWER OFF NOTFIY(ACC OFF)\n%s\n", "");
    // The power-off request reaches the owner as the name "poweroff" with the value 1.
    if (mUeventCallback) mUeventCallback(DeviceString("poweroff"), 1);
  }
}
