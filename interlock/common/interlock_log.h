// The interlock layer's log call. The layer is built into two programs with
// different logs: kora7 binds the sink to its DeviceDebug::Print, the
// interlock daemon leaves the default (standard output). Tests bind a sink
// that captures the lines.
#ifndef INTERLOCK_COMMON_INTERLOCK_LOG_H_
#define INTERLOCK_COMMON_INTERLOCK_LOG_H_

class InterlockLog {
 public:
  // Receives each formatted message, newline included. Called from any
  // thread, concurrently.
  using Sink = void (*)(const char* message);

  // Binds the sink; null restores standard output. Returns the sink bound
  // before.
  static Sink SetSink(Sink sink);

  static void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

#endif  // INTERLOCK_COMMON_INTERLOCK_LOG_H_
