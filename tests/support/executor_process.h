// The simulated command executor (kora7-executor) serving queue 17 for a
// test: started in the test's root and in the test's own namespaces (the
// test binary must be declared with NAMESPACES, so its IPC namespace and
// queue 17 are its own). Start removes a queue left by an earlier test;
// the destructor stops the executor and removes the queue again.
#ifndef TESTS_SUPPORT_EXECUTOR_PROCESS_H_
#define TESTS_SUPPORT_EXECUTOR_PROCESS_H_

#include <chrono>
#include <string>

#include "tests/support/board_process.h"
#include "tests/support/wait_bound.h"

class TestRoot;

class ExecutorProcess {
 public:
  explicit ExecutorProcess(const TestRoot& root);
  ~ExecutorProcess();

  ExecutorProcess(const ExecutorProcess&) = delete;
  ExecutorProcess& operator=(const ExecutorProcess&) = delete;

  // The executor's limit for one command (default: its own, minutes).
  void SetLimit(std::chrono::milliseconds limit) { mLimit = limit; }
  // Replaces the recorded host namespaces handed to the executor.
  void SetHostNamespaces(const std::string& recorded) { mProcess.SetEnv("KORA7_HOST_NS", recorded); }

  // Starts it and waits until it serves. False (see Output) when it did not.
  bool Start();
  void Stop();

  // <root>/.board/executor.log
  std::string Log() const;
  bool WaitForLog(const std::string& text, std::chrono::milliseconds bound = WaitBound()) const;
  // The executor's console.
  std::string Output() const { return mProcess.Output(); }
  BoardProcess& process() { return mProcess; }

  // Removes queue 17 of the test's own IPC namespace (never the host's).
  static void RemoveQueue();
  // Whether the test runs in namespaces of its own (declared NAMESPACES);
  // tests that touch queue 17 assert it first.
  static bool InOwnNamespaces();

 private:
  const TestRoot& mRoot;
  BoardProcess mProcess;
  std::chrono::milliseconds mLimit{0};
};

#endif  // TESTS_SUPPORT_EXECUTOR_PROCESS_H_
