/*
 * Runs the simulated executor as a BoardProcess without namespaces of its own. Readiness is read
 * from its console and its log from the root's file. Start clears queue 17, adds an optional
 * --limit in seconds, and waits until the serving line appears or the process ends. Stop sends
 * SIGTERM and falls back to a kill after 5 s.
 */
#include "tests/support/executor_process.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdlib>

#include "main/kora/system/device_runner_message.h"
#include "platform/host_namespaces.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

ExecutorProcess::ExecutorProcess(const TestRoot& root) : mRoot(root), mProcess(root, false) {}

ExecutorProcess::~ExecutorProcess() {
  Stop();
  RemoveQueue();
}

bool ExecutorProcess::InOwnNamespaces() {
  std::string why;
  return HostNamespaces::OutsideHost(std::getenv("KORA7_HOST_NS"), &why);
}

void ExecutorProcess::RemoveQueue() {
  // The queue is removed only outside the host's namespaces, so the host's queue with the same key
  // is never touched.
  if (!InOwnNamespaces()) return;
  const int id = msgget(DeviceRunnerMessage::kQueueKey, 0);
  if (id >= 0) msgctl(id, IPC_RMID, nullptr);
}

bool ExecutorProcess::Start() {
  RemoveQueue();
  std::vector<std::string> argv{TestPaths::Program("kora7-executor")};
  if (mLimit.count() > 0) {
    argv.push_back("--limit");
    // The limit is given in seconds: 1500 ms becomes "1.500000".
    argv.push_back(std::to_string(static_cast<double>(mLimit.count()) / 1000.0));
  }
  if (!mProcess.Start(argv)) return false;
  const auto serving = [this] { return mProcess.Output().find("sim: executor serving queue 17") != std::string::npos; };
  // Done once it serves or gave up (ended).
  const auto gaveUp = [this] { return mProcess.Wait(std::chrono::milliseconds(0)).has_value(); };
  // The WaitUntil result is ignored; serving is checked again, so a process that ended without
  // serving yields false.
  WaitUntil([&] { return serving() || gaveUp(); }, WaitBound(), std::chrono::milliseconds(10));
  return serving();
}

void ExecutorProcess::Stop() {
  if (!mProcess.running()) return;
  mProcess.Signal(SIGTERM);
  if (!mProcess.Wait(std::chrono::seconds(5)).has_value()) mProcess.Kill();
}

std::string ExecutorProcess::Log() const { return mRoot.ReadFile("/.board/executor.log"); }

bool ExecutorProcess::WaitForLog(const std::string& text, std::chrono::milliseconds bound) const {
  // Rereads the whole log every 20 ms.
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, bound, std::chrono::milliseconds(20));
}
