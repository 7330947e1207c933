/*
 * Stores each log line that DeviceDebug hands to this sink, under a mutex, and wakes WaitFor on
 * every new one. The sink is attached from construction to destruction only.
 */
#include "tests/support/log_capture.h"

#include "main/kora/base/device_debug.h"

LogCapture::LogCapture() { DeviceDebug::AttachSink(this); }

LogCapture::~LogCapture() { DeviceDebug::DetachSink(this); }

void LogCapture::WriteLog(const char* message) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mMessages.emplace_back(message);
  }
  // Notified after the lock is released, so a woken WaitFor can take the mutex at once.
  mChanged.notify_all();
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMessages;
}

std::string LogCapture::Text() const {
  std::string text;
  for (const auto& message : Messages()) text += message;
  return text;
}

bool LogCapture::Contains(const std::string& text) const { return Count(text) > 0; }

int LogCapture::Count(const std::string& text) const {
  int count = 0;
  for (const auto& message : Messages()) {
    // Counts messages, not occurrences: a message that holds the text twice counts once.
    if (message.find(text) != std::string::npos) ++count;
  }
  return count;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mMutex);
  // The predicate is checked before the first wait too, so text logged before the call is found at
  // once; text removed by Clear is not.
  return mChanged.wait_for(lock, bound, [&] {
    for (const auto& message : mMessages) {
      if (message.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mMessages.clear();
}
