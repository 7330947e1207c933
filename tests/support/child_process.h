// A test scenario run in a forked child process, for process-wide state that
// is never reset (looper registry, D-Bus connection): every scenario gets a
// fresh process. The child runs the body and exits with 0, or 1 when a test
// assertion failed in it (its failure messages appear in the test's
// output). Fork only from a process without other threads.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/wait_bound.h"

class ChildProcess {
 public:
  ChildProcess() = default;
  // Kills a child that still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Standard error of the child goes to this file (before Start).
  void SetStderr(const std::string& path) { mStderrPath = path; }
  bool Start(const std::function<void()>& body);
  // Waits at most `bound` until the child called NotifyReady.
  bool WaitReady(std::chrono::milliseconds bound = WaitBound());
  // Waits at most `bound` for the end: the exit status (128 + n for a death
  // by signal n), or nothing while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds bound = WaitBound());
  bool Signal(int signal);
  void Kill();
  bool running();
  pid_t pid() const { return mPid; }

  // In the child: tells the parent that the scenario is set up.
  static void NotifyReady();

 private:
  bool Reap(bool block);

  std::string mStderrPath;
  pid_t mPid = -1;
  int mReadyFd = -1;
  std::optional<int> mStatus;
};

// Runs `body` in a child; its exit status, or nothing when it did not end
// within `bound` (it is killed then).
std::optional<int> RunInChild(const std::function<void()>& body, std::chrono::milliseconds bound = WaitBound());

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
