/*
 * Owns the serial port and the receiver thread. SerialOpen configures the port under mPortLock.
 * Run loops over OnReadSerial, which waits for bytes, lets TFrameCutter pull one frame through a
 * PortSource over the descriptor, and pushes that frame into mQueue. getRecvMessage pops frames
 * for the dispatcher, and mOpenFd mirrors the descriptor so it can be read without the lock.
 */
#include "main/kora/fleet/tfms_rx_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "platform/path_root.h"

namespace {

constexpr int kReadableWaitMs = 500;
constexpr unsigned kFailurePauseMs = 50;

struct Rate {
  int index;
  speed_t speed;
  const char* name;
};
constexpr Rate kRates[] = {{1, B230400, "B230400"}, {2, B460800, "B460800"}, {3, B921600, "B921600"}};
constexpr Rate kDefaultRate = {0, B115200, "B115200"};

// Any index other than 1, 2 or 3, including 0 and negatives, falls back to 115200.
const Rate& RateOf(int index) {
  for (const Rate& rate : kRates) {
    if (rate.index == index) return rate;
  }
  return kDefaultRate;
}

bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  const int n = poll(&p, 1, timeoutMs);
  return n > 0 && (p.revents & POLLIN) != 0;
}

// The open port as the cutter's byte source.
class PortSource : public TFrameCutter::Source {
 public:
  PortSource(int fd, const std::atomic<bool>& stop) : mFd(fd), mStop(stop) {}
  ssize_t Read(uint8_t* into, size_t size) override {
    ssize_t n;
    do {
      n = read(mFd, into, size);
    } while (n < 0 && errno == EINTR);
    // With O_NONBLOCK an empty line is not an error, so 0 is returned. EINTR is retried.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;  // nothing there yet
    return n;
  }
  bool Wait(int ms) override {
    pollfd p{mFd, POLLIN, 0};
    const int ready = poll(&p, 1, ms);
    if (ready > 0 && (p.revents & POLLIN) != 0) return true;
    // A hung-up line polls at once: the retries keep their pace all the same.
    if (ready > 0) usleep(static_cast<useconds_t>(ms) * 1000);
    return false;
  }
  bool Stopping() const override { return mStop.load(); }

 private:
  const int mFd;
  const std::atomic<bool>& mStop;
};

}  // namespace

TFMSRxManager::TFMSRxManager() { OnCreate(); }

TFMSRxManager::~TFMSRxManager() {
  Stop();
  SerialClose();
  OnDestroy();
}

int TFMSRxManager::OnCreate() {
  // The base names the object "device_thread.cxx": it goes first, so that
  // the thread runs as "TFMSRx".
  DeviceThread::OnCreate();
  DeviceThread::SetClassname("TFMSRx");
  return 0;
}

void TFMSRxManager::Stop() { StopUntilExit(); }

speed_t TFMSRxManager::RateFor(int index) { return RateOf(index).speed; }

const char* TFMSRxManager::RateName(int index) { return RateOf(index).name; }

int TFMSRxManager::SerialOpen(int index) {
  const std::string path = PathRoot::Resolve(kPort);
  std::lock_guard<std::mutex> lock(mPortLock);
  // The old descriptor, the published number and any partial frame are dropped before the new
  // open. A failed open therefore leaves the port closed and -1 published.
  mFd.Reset();
  mOpenFd.store(-1);
  mCutter.Reset();
  // This only logs; the open is tried anyway.
  if (access(path.c_str(), R_OK) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "Can't connected FMS. check it please.%s\n", "");
  }
  UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    DeviceDebug::Print(DeviceDebug::Red, "Device OPEN FAIL %s\n", path.c_str());
    return -1;
  }
  termios settings{};
  tcgetattr(fd.get(), &settings);
  settings.c_cflag = CS8 | CREAD | CLOCAL;
  settings.c_iflag = IGNPAR;
  settings.c_oflag = 0;
  settings.c_lflag = 0;
  // VMIN and VTIME govern blocking reads only. With O_NONBLOCK, reads return at once.
  settings.c_cc[VTIME] = 1;
  settings.c_cc[VMIN] = 10;
  const Rate& rate = RateOf(index);
  DeviceDebug::Print(DeviceDebug::White, "Set FMS BaudRate %s\n", rate.name);
  cfsetispeed(&settings, rate.speed);
  cfsetospeed(&settings, rate.speed);
  // Bytes received before the new settings apply are discarded.
  tcflush(fd.get(), TCIFLUSH);
  if (tcsetattr(fd.get(), TCSANOW, &settings) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "TFMSRxManager::SerialOpen() Err%s\n", "");
    return -1;
  }
  DeviceDebug::Print(DeviceDebug::White, "TFMSRxManager::SerialOpen() OPEN Is SUCCESS %d \n", fd.get());
  // The descriptor is kept only after tcsetattr succeeds. On the failure path, fd closes as it
  // leaves scope.
  mFd = std::move(fd);
  mOpenFd.store(mFd.get());
  return mFd.get();
}

void TFMSRxManager::SerialClose() {
  std::lock_guard<std::mutex> lock(mPortLock);
  mFd.Reset();
  mOpenFd.store(-1);
  mCutter.Reset();
}

void TFMSRxManager::Run() {
  while (!mStop.load()) {
    // A negative result pauses 50 ms before the next pass, unless a stop is pending.
    if (OnReadSerial() < 0 && !mStop.load()) DeviceThread::Sleep(kFailurePauseMs);
  }
}

int TFMSRxManager::OnReadSerial() {
  // The lock is held for the whole pass, including the wait of up to 500 ms, which is why
  // GetSerialFd reads mOpenFd instead.
  std::lock_guard<std::mutex> lock(mPortLock);
  if (!mFd.valid()) return -1;
  PortSource port(mFd.get(), mStop);
  // A cutter still holding part of a frame goes straight to Cut without waiting for the line.
  if (!mCutter.Holding() && !WaitReadable(mFd.get(), kReadableWaitMs)) return -1;  // a quiet line says nothing
  if (!mCutter.Cut(port, &mFrame)) return -1;
  inputRecvMessage(reinterpret_cast<const char*>(mFrame.buf), static_cast<int>(mFrame.size));
  return 1;
}

int TFMSRxManager::getRecvMessage(TPacket* out) { return mQueue.Pop(out) ? 1 : 0; }

void TFMSRxManager::inputRecvMessage(const char* data, int size) {
  // Empty or negative sizes are ignored.
  if (size <= 0) return;
  mQueue.Push(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
}
