// The one log call of kora7: a formatted line with an ANSI colour prefix and
// the calling thread's name, printed to standard output and handed (without
// prefix) to every attached LogSink. By convention every format ends with a
// "%s" before its newline, for which callers pass "".
#ifndef MAIN_KORA_DEVICE_DEBUG_H_
#define MAIN_KORA_DEVICE_DEBUG_H_

#include <cstddef>
#include <cstdint>

#include "main/kora/base/device_object.h"

class LogSink;

class DeviceDebug : public DeviceObject {
 public:
  static const int Black = 0;
  static const int Red = 1;
  static const int Green = 2;
  static const int Yellow = 3;
  static const int Blue = 4;
  static const int Magenta = 5;
  static const int Cyan = 6;
  static const int White = 7;
  static const int Default = 9;
  static const int Bold = 1;
  static const int NonBold = 0;

  // Size of the whole console line: prefix, message and reset code.
  static const size_t kLineSize = 2048;

  DeviceDebug();
  int OnCreate() override;
  void OnDestroy() override;

  // Both return the length of the console line.
  static int Print(int colour, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static int Print(int bold, int foreground, int background, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // Logs the calling thread's call stack.
  static void Backtrace(const char* title);

  // One captured call stack, small enough to fill inside a signal handler.
  struct StackFrame {
    uint64_t ip;
    uint64_t sp;
    uint64_t offset;
    char name[128];
  };
  struct Stack {
    static const int kMaxFrames = 48;
    int count;
    StackFrame frames[kMaxFrames];
  };
  // Captures the calling thread's stack (async-signal-safe: local unwind
  // into the caller's buffer).
  static void CaptureStack(Stack* stack);
  // Logs a captured stack in Backtrace's form.
  static void PrintStack(const char* title, const Stack& stack);

  // Sinks receive every message from the moment they are attached. Detach
  // waits for calls in progress, so a sink may be destroyed afterwards.
  static void AttachSink(LogSink* sink);
  static void DetachSink(LogSink* sink);
};

#endif  // MAIN_KORA_DEVICE_DEBUG_H_
