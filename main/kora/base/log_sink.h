// Receiver of every message the log call prints (the persistent log ring,
// test captures). A sink gets the bare message: no colour, no thread name.
#ifndef MAIN_KORA_LOG_SINK_H_
#define MAIN_KORA_LOG_SINK_H_

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called from any thread, concurrently. Must not call DeviceDebug::Print.
  virtual void WriteLog(const char* message) = 0;
};

#endif  // MAIN_KORA_LOG_SINK_H_
