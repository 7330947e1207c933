#include "main/kora/fleet/tfms_tx_manager.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/config/config_manager.h"

namespace {
constexpr uint8_t kTimeMessage = 0x01;
constexpr uint8_t kEchoMessage = 0x09;
constexpr uint8_t kSerialMessage = 0x0A;
constexpr std::chrono::minutes kDropLogInterval{1};
}  // namespace

TFMSTxManager::TFMSTxManager(const Clock& clock) : mClock(clock) { OnCreate(); }

TFMSTxManager::~TFMSTxManager() {
  Stop();
  OnDestroy();
}

int TFMSTxManager::OnCreate() {
  DeviceThread::SetClassname("TFMSTx");
  return DeviceThread::OnCreate();
}

void TFMSTxManager::Stop() {
  mStop.store(true);
  {
    std::lock_guard<std::mutex> lock(mWakeLock);
    mWake.notify_all();
  }
  StopUntilExit();
}

void TFMSTxManager::Run() {
  while (!mStop.load()) {
    {
      std::unique_lock<std::mutex> lock(mWakeLock);
      mWake.wait_for(lock, kCycle, [this] { return mStop.load(); });
    }
    if (mStop.load()) break;
    if (getSendMessage(&mOut) == 1) WriteFrame(mOut.buf, mOut.size);
  }
}

void TFMSTxManager::setfd(int fd) {
  std::lock_guard<std::mutex> lock(mWriteLock);
  setfdLocked(fd);
}

std::unique_lock<std::mutex> TFMSTxManager::LockWriter() { return std::unique_lock<std::mutex>(mWriteLock); }

void TFMSTxManager::setfdLocked(int fd) {
  mFd = fd;
  DeviceDebug::Print(DeviceDebug::White, "TFMSTxManager::setTxPos %d\n", fd);
}

void TFMSTxManager::inputSendMessage(const char* data, int size) {
  if (size <= 0) return;
  bool dropped = false;
  mQueue.Push(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size), &dropped);
  if (dropped) DeviceDebug::Print(DeviceDebug::Red, "TFMSTxManger message.size() Do not Input > 500 %s\n", "");
}

int TFMSTxManager::getSendMessage(TPacket* out) { return mQueue.Pop(out) ? 1 : 0; }

void TFMSTxManager::clearMessage() { mQueue.Clear(); }

bool TFMSTxManager::Send(TPacket* packet, unsigned short id) {
  if (MakeHeaderCrc(packet, id) == 0) return false;
  inputSendMessage(reinterpret_cast<const char*>(packet->buf), static_cast<int>(packet->size));
  return true;
}

void TFMSTxManager::BuildAnswer(TPacket* packet, uint8_t code, uint8_t command, uint8_t flag, uint8_t reason) {
  packet->Begin(code);
  packet->payload()[0] = command;
  packet->payload()[1] = flag;
  packet->payload()[2] = reason;
}

void TFMSTxManager::AckSend(unsigned short id, uint8_t command, uint8_t flag, uint8_t reason) {
  TPacket packet;
  BuildAnswer(&packet, kAck, command, flag, reason);
  Send(&packet, id);
}

void TFMSTxManager::NackSend(unsigned short id, uint8_t command, uint8_t flag, uint8_t reason) {
  TPacket packet;
  BuildAnswer(&packet, kNack, command, flag, reason);
  Send(&packet, id);
}

bool TFMSTxManager::DirectAckSend(unsigned short id, uint8_t command) {
  TPacket packet;
  BuildAnswer(&packet, kAck, command, 0, 0);
  MakeHeaderCrc(&packet, id);
  return WriteFrame(packet.buf, packet.size);
}

void TFMSTxManager::TimeAndDateSend(unsigned short id) {
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(mClock.WallNow().time_since_epoch()).count();
  DeviceDebug::Print(DeviceDebug::White, "GetTimeStamp : %lld \n", ms);
  TPacket packet;
  packet.Begin(kTimeMessage);
  bytecodec::PutLe64(packet.payload(), static_cast<uint64_t>(ms));
  Send(&packet, id);
}

void TFMSTxManager::SerialNumSend(unsigned short id) {
  char serial[ConfigManager::kSerialFormatSize] = {};
  ConfigManager::Instance()->GetSerialFormatString(serial);
  TPacket packet;
  packet.Begin(kSerialMessage);
  std::memset(packet.payload(), 0, kSerialNumberSize);
  std::memcpy(packet.payload(), serial, strnlen(serial, kSerialNumberSize));
  Send(&packet, id);
}

void TFMSTxManager::EchoBack(const TPacket* received) {
  if (received->length() < TPacket::kMinLength || received->length() > TPacket::kMaxLength) return;
  TPacket packet;
  std::memcpy(packet.buf, received->buf, received->length() + 7u);
  packet.buf[7] = kEchoMessage;
  Send(&packet, received->id());
}

bool TFMSTxManager::WriteFrame(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mWriteLock);
  return WriteFrameLocked(data, size);
}

bool TFMSTxManager::WriteFrameLocked(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  if (mFd < 0) {
    NoteDrop(size);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kWriteBound;
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = write(mFd, data + sent, size - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if ((n < 0 && errno != EAGAIN) || left.count() <= 0) {
      NoteDrop(size);
      return false;
    }
    pollfd p{mFd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

void TFMSTxManager::NoteDrop(size_t size) {
  ++mDropsSinceLog;
  const Clock::SteadyTime now = mClock.SteadyNow();
  if (mDropLogged && now - mLastDropLog < kDropLogInterval) return;
  DeviceDebug::Print(DeviceDebug::Red, "TFMSTx: a frame of %zu bytes not taken by the port, %u dropped\n", size,
                     mDropsSinceLog);
  mDropLogged = true;
  mLastDropLog = now;
  mDropsSinceLog = 0;
}
