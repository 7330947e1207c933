#include "main/kora/system/log_save_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <thread>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/unique_fd.h"
#include "platform/path_root.h"

constexpr char LogSaveManager::kMutexName[];
constexpr char LogSaveManager::kDevice[];
constexpr char LogSaveManager::kFallbackDevice[];
constexpr std::chrono::milliseconds LogSaveManager::kAppendLockWait;
constexpr std::chrono::milliseconds LogSaveManager::kExtractLockWait;

std::atomic<bool> LogSaveManager::WriteLogStop_{false};

namespace {

using Layout = LogRingLayout;

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool ReadAt(int fd, void* buffer, size_t size, uint32_t offset) {
  return pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

bool WriteAt(int fd, const void* buffer, size_t size, uint32_t offset) {
  return pwrite(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

UniqueFd OpenDevice(const std::string& path, int flags) { return UniqueFd(open(path.c_str(), flags | O_CLOEXEC)); }

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORA_THREAD_SANITIZER 1
#endif
#endif

// Locks within `wait` (steady clock). ThreadSanitizer of clang 14 does not
// see the lock taken by try_lock_for (pthread_mutex_clocklock); under it the
// wait polls try_lock, so the optional race check sees every acquisition.
bool LockWithin(std::unique_lock<LogSaveManager::Mutex>& lock, std::chrono::milliseconds wait) {
#ifdef KORA_THREAD_SANITIZER
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
#else
  return lock.try_lock_for(wait);
#endif
}

}  // namespace

LogSaveManager::LogSaveManager()
    : mMutex(kMutexName), logidx_(Layout::EmptyIndex()), mClock(&Clock::System()), mSink(*this) {}

LogSaveManager::~LogSaveManager() { Close(); }

void LogSaveManager::Init() {
  // Held throughout, so no other thread appends before the index is loaded;
  // the lines logged here re-enter on this thread.
  std::lock_guard<Mutex> lock(mMutex);
  WriteLogStop_ = false;
  mClosed = false;
  logidx_ = Layout::EmptyIndex();
  mDevice.clear();
  for (const char* device : {kDevice, kFallbackDevice}) {
    const std::string path = PathRoot::Resolve(device);
    if (Exists(path)) {
      mDevice = path;
      break;
    }
  }
  mOn = !mDevice.empty();
  if (!mOn) return;
  DeviceDebug::AttachSink(&mSink);
  if (!GetIdxInfo()) WriteLog("log index crc error...\n%s", "");
}

bool LogSaveManager::GetIdxInfo() {
  std::lock_guard<Mutex> lock(mMutex);
  if (mDevice.empty()) return false;
  UniqueFd fd = OpenDevice(mDevice, O_RDWR);
  if (!fd.valid()) return true;  // keeps the empty index
  uint8_t bytes[Layout::kIndexSize];
  if (!ReadAt(fd.get(), bytes, sizeof(bytes), Layout::kIndexOffset)) return false;

  LogIndex stored = Layout::DecodeIndex(bytes);
  const uint16_t computed = Layout::IndexCrc(bytes);
  LogIndex loaded = stored;
  // A good CRC over positions outside the ring would write over the
  // driving-data index or past the ring: such an index is reset as well.
  if (computed == stored.crc && Layout::Normalise(&loaded)) {
    logidx_ = loaded;
    const uint32_t adopted = AdoptUnsavedFrames(fd.get());
    fd.Reset();
    if (adopted > 0) {
      DeviceDebug::Print(DeviceDebug::White, "log ring: %u frames of a run that ended without saving the index kept%s\n",
                         adopted, "");
    }
    return true;
  }
  // Reset before logging, so the line below is the first frame of the ring.
  ResetIndex(fd.get());
  fd.Reset();
  DeviceDebug::Print(DeviceDebug::Red, "LOG INDEX CRC ERROR[%d/%d] spos : %d / epos : %d / last_index %d%s\n",
                     computed, stored.crc, static_cast<int>(stored.spos), static_cast<int>(stored.epos),
                     static_cast<int>(stored.last_index), "");
  return false;
}

uint32_t LogSaveManager::AdoptUnsavedFrames(int fd) {
  // A run that ended without saving the index (power loss, a killed
  // process) left its frames after the saved end: each that is whole and
  // numbered next in sequence belongs to it. Erased flash, a damaged frame
  // or an older lap's frame ends the walk. At most one lap of the ring.
  uint32_t adopted = 0;
  uint8_t bytes[Layout::kFrameSize];
  while (adopted < Layout::kSlots && ReadAt(fd, bytes, sizeof(bytes), logidx_.epos)) {
    const LogFrame frame = Layout::DecodeFrame(bytes);
    if (Layout::FrameCrc(bytes) != frame.crc || frame.index != logidx_.last_index + 1) break;
    logidx_.last_index = frame.index;
    logidx_.epos = Layout::Next(logidx_.epos);
    if (logidx_.epos == logidx_.spos) logidx_.spos = Layout::Next(logidx_.spos);
    ++adopted;
  }
  return adopted;
}

void LogSaveManager::ResetIndex(int fd) {
  logidx_ = Layout::EmptyIndex();
  WriteIndex(fd);
}

bool LogSaveManager::WriteIndex(int fd) {
  uint8_t bytes[Layout::kIndexSize];
  Layout::EncodeIndex(&logidx_, bytes);
  return WriteAt(fd, bytes, sizeof(bytes), Layout::kIndexOffset);
}

bool LogSaveManager::SetIdxInfo() {
  std::lock_guard<Mutex> lock(mMutex);
  return SaveIndex();
}

bool LogSaveManager::SaveIndex() {
  if (mDevice.empty()) return false;
  UniqueFd fd = OpenDevice(mDevice, O_RDWR);
  if (!fd.valid()) return false;
  const bool written = WriteIndex(fd.get());
  const bool closed = fd.Reset();
  DeviceDebug::Print(DeviceDebug::White, "LOGSAVE CRC %d spos %d epos %d last index %d\n%s\n", logidx_.crc,
                     static_cast<int>(logidx_.spos), static_cast<int>(logidx_.epos),
                     static_cast<int>(logidx_.last_index), "");
  return written && closed;
}

bool LogSaveManager::WriteLog(const char* format, ...) {
  if (format == nullptr) return false;
  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (written < 0) return false;
  return WriteMessage(message);
}

bool LogSaveManager::WriteMessage(const char* message) {
  if (message == nullptr || WriteLogStop_ || !mOn) return false;
  std::unique_lock<Mutex> lock(mMutex, std::defer_lock);
  if (!LockWithin(lock, kAppendLockWait)) {
    // The console only: this notice never goes into the ring.
    std::printf("lock fail:%s%s\n", mMutex.GetName().c_str(), "");
    return false;
  }
  if (WriteLogStop_ || mDevice.empty()) return false;
  return Append(message);
}

bool LogSaveManager::Append(const char* message) {
  char thread[256] = {};
  pthread_getname_np(pthread_self(), thread, sizeof(thread));
  const std::time_t now = std::chrono::system_clock::to_time_t(mClock->WallNow());
  std::tm local{};
  localtime_r(&now, &local);
  char line[Layout::kMaxLine + 1];
  // A longer line is cut at the frame's text size on purpose.
  if (std::snprintf(line, sizeof(line), "[%04d-%02d-%02d %02d:%02d:%02d] [%s] %s", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, thread,
                    message) < 0) {
    line[0] = '\0';
  }

  // The number is used up even when the frame cannot be written.
  logidx_.last_index += 1;
  uint8_t frame[Layout::kFrameSize];
  Layout::EncodeFrame(logidx_.last_index, line, frame);

  UniqueFd fd = OpenDevice(mDevice, O_RDWR);
  if (!fd.valid() || !WriteAt(fd.get(), frame, sizeof(frame), logidx_.epos)) return false;
  logidx_.epos = Layout::Next(logidx_.epos);
  // The oldest frame has just been overwritten: the ring starts one later.
  if (logidx_.epos == logidx_.spos) logidx_.spos = Layout::Next(logidx_.spos);
  return fd.Reset();
}

bool LogSaveManager::ExtractFile(const char* path) {
  if (!mOn) return true;
  std::unique_lock<Mutex> lock(mMutex, std::defer_lock);
  if (!LockWithin(lock, kExtractLockWait)) {
    DeviceDebug::Print(DeviceDebug::Red, "lock fail:%s%s\n", mMutex.GetName().c_str(), "");
    return false;
  }
  if (path == nullptr || mDevice.empty()) return false;
  UniqueFd fd = OpenDevice(mDevice, O_RDONLY);
  if (!fd.valid()) return false;
  std::FILE* out = std::fopen(PathRoot::Resolve(path).c_str(), "wt");
  if (out == nullptr) return false;

  uint32_t position = logidx_.spos;
  uint8_t bytes[Layout::kFrameSize];
  const bool firstRead = ReadAt(fd.get(), bytes, sizeof(bytes), position);
  const uint32_t first = firstRead ? Layout::DecodeFrame(bytes).index : 0;
  DeviceDebug::Print(DeviceDebug::White, "lframe.index %d logidx_.last_index %d\n%s\n", static_cast<int>(first),
                     static_cast<int>(logidx_.last_index), "");
  // Read after the line above, which this thread has just appended.
  const uint32_t last = logidx_.last_index;
  if (first <= last) {
    // The numbers come from the partition and may be stale or damaged:
    // never more than one lap of the ring.
    const uint32_t following = std::min<uint32_t>(last - first, Layout::kSlots - 1);
    if (firstRead) {
      if (following == 0) {
        const LogFrame frame = Layout::DecodeFrame(bytes);
        DeviceDebug::Print(DeviceDebug::White, "extract crc :%d/%d\n%s\n", Layout::FrameCrc(bytes), frame.crc, "");
      }
      WriteExtractLine(out, bytes);
    }
    for (uint32_t i = 0; i < following; ++i) {
      position = Layout::Next(position);
      if (ReadAt(fd.get(), bytes, sizeof(bytes), position)) WriteExtractLine(out, bytes);
    }
  }
  const bool closed = std::fclose(out) == 0;
  return closed;
}

void LogSaveManager::WriteExtractLine(std::FILE* out, const uint8_t (&bytes)[Layout::kFrameSize]) {
  const LogFrame frame = Layout::DecodeFrame(bytes);
  // A damaged frame may lack its terminator: never more than the text field.
  const int length = static_cast<int>(Layout::TextLength(frame));
  if (Layout::FrameCrc(bytes) == frame.crc) {
    std::fprintf(out, "%.*s\n", length, frame.text);
  } else {
    std::fprintf(out, "[CEF : %.*s]\n", length, frame.text);
  }
}

bool LogSaveManager::Close() {
  // First stop every append, then wait for the log calls in progress.
  WriteLogStop_ = true;
  DeviceDebug::DetachSink(&mSink);
  std::unique_lock<Mutex> lock(mMutex, std::defer_lock);
  // No append starts any more; what still holds the lock after 2 s (an
  // extract, a hanging device) only reads the index, so it is saved anyway.
  (void)LockWithin(lock, kExtractLockWait);
  if (mClosed || mDevice.empty()) return false;
  mClosed = true;
  return SaveIndex();
}

LogIndex LogSaveManager::GetIndex() {
  std::lock_guard<Mutex> lock(mMutex);
  return logidx_;
}

std::string LogSaveManager::GetDevice() {
  std::lock_guard<Mutex> lock(mMutex);
  return mDevice;
}
