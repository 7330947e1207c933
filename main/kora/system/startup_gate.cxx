#include "main/kora/system/startup_gate.h"

#include <pthread.h>

#include <atomic>
#include <thread>

#include "main/kora/shutdown.h"

namespace {

enum State : int { kNotStarted, kInStep, kStopped, kFinished };

// Read in a signal handler: lock-free atomics only.
std::atomic<int> gState{kNotStarted};
std::atomic<bool> gShut{false};
std::atomic<bool> gHaveThread{false};
std::atomic<pthread_t> gThread;
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");
static_assert(std::atomic<pthread_t>::is_always_lock_free, "used in a signal handler");

constexpr std::chrono::milliseconds kPoll{10};

}  // namespace

bool StartupGate::Open() { return !gShut.load() && !ShutdownStarted(); }

bool StartupGate::Pass() {
  if (!gHaveThread.load()) {
    gThread.store(pthread_self());
    gHaveThread.store(true);
  }
  // In the step first, then the look at the gate: a shut-down that shuts it
  // meanwhile sees the step and waits, or the step sees the gate shut.
  gState.store(kInStep);
  if (Open()) return true;
  gState.store(kStopped);
  return false;
}

void StartupGate::Finished() { gState.store(kFinished); }

bool StartupGate::Shut(std::chrono::milliseconds bound) {
  gShut.store(true);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (gState.load() == kInStep) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

void StartupGate::OnThreadParked() {
  if (gHaveThread.load() && pthread_equal(gThread.load(), pthread_self()) != 0) {
    int inStep = kInStep;
    gState.compare_exchange_strong(inStep, kStopped);
  }
}

void StartupGate::Reset() {
  gState.store(kNotStarted);
  gShut.store(false);
  gHaveThread.store(false);
}
