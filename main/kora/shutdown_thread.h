// ShutdownThread: the thread that runs the device's shut-down. A signal
// handler may only do async-signal-safe work, so the handler notes the
// signal with the name and the call stack of the thread it interrupted
// (Wake) and posts a semaphore; this thread, waiting on it from the start,
// then runs the shut-down procedure on its own stack, holding no lock of the
// interrupted thread.
//
// Started once per process, before the handlers are installed; it never
// ends by itself: the procedure ends the process. Process-directed
// termination signals are blocked in it, so the kernel hands them to
// another thread.
#ifndef MAIN_KORA_SHUTDOWN_THREAD_H_
#define MAIN_KORA_SHUTDOWN_THREAD_H_

#include "main/kora/base/device_debug.h"

class ShutdownThread {
 public:
  // What the handler noted.
  struct Request {
    int signal;
    char threadName[17];  // of the thread the signal interrupted
    DeviceDebug::Stack stack;
  };
  using Procedure = void (*)(const Request& request);

  // Starts the thread, which runs `procedure` once woken. Later calls change
  // nothing. False when the thread cannot be started.
  static bool Start(Procedure procedure);
  // Async-signal-safe. Notes `signal`, the calling thread's name and stack,
  // and wakes the thread. To be called once per process (the caller keeps
  // the once-flag); false when the thread is not running.
  static bool Wake(int signal);
  // Whether the calling thread is the shut-down thread.
  static bool IsCurrent();

  // The signals blocked in the thread.
  static const int kBlockedSignals[];
  static const int kBlockedSignalCount;
};

#endif  // MAIN_KORA_SHUTDOWN_THREAD_H_
