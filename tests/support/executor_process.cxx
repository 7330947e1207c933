#include "tests/support/executor_process.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdlib>
#include <thread>

#include "main/kora/system/device_runner_message.h"
#include "sim/executor/host_namespaces.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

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
  if (!InOwnNamespaces()) return;
  const int id = msgget(DeviceRunnerMessage::kQueueKey, 0);
  if (id >= 0) msgctl(id, IPC_RMID, nullptr);
}

bool ExecutorProcess::Start() {
  RemoveQueue();
  std::vector<std::string> argv{TestPaths::Program("kora7-executor")};
  if (mLimit.count() > 0) {
    argv.push_back("--limit");
    argv.push_back(std::to_string(static_cast<double>(mLimit.count()) / 1000.0));
  }
  if (!mProcess.Start(argv)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (mProcess.Output().find("sim: executor serving queue 17") != std::string::npos) return true;
    if (mProcess.Wait(std::chrono::milliseconds(0)).has_value()) return false;  // it gave up
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ExecutorProcess::Stop() {
  if (!mProcess.running()) return;
  mProcess.Signal(SIGTERM);
  if (!mProcess.Wait(std::chrono::seconds(5)).has_value()) mProcess.Kill();
}

std::string ExecutorProcess::Log() const { return mRoot.ReadFile("/.board/executor.log"); }

bool ExecutorProcess::WaitForLog(const std::string& text, std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
