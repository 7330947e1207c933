// Captures every message of the log call while it lives (a LogSink), for
// tests that check what the device logged.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H_
#define TESTS_SUPPORT_LOG_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "main/kora/base/log_sink.h"
#include "tests/support/wait_bound.h"

class LogCapture : public LogSink {
 public:
  LogCapture();
  ~LogCapture() override;

  void WriteLog(const char* message) override;

  std::vector<std::string> Messages() const;
  // All messages joined.
  std::string Text() const;
  bool Contains(const std::string& text) const;
  int Count(const std::string& text) const;
  bool WaitFor(const std::string& text, std::chrono::milliseconds bound = WaitBound()) const;
  void Clear();

 private:
  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
  std::vector<std::string> mMessages;
};

#endif  // TESTS_SUPPORT_LOG_CAPTURE_H_
