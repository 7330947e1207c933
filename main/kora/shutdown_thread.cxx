#include "main/kora/shutdown_thread.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

const int ShutdownThread::kBlockedSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGUSR1, SIGUSR2};
const int ShutdownThread::kBlockedSignalCount = sizeof(kBlockedSignals) / sizeof(kBlockedSignals[0]);

namespace {

constexpr char kThreadName[] = "KoraShutdown";

// Static storage, never destroyed: the handler and the thread use it while
// the process ends.
sem_t gWake;
ShutdownThread::Request gRequest;
std::atomic<bool> gStarted{false};
std::atomic<ShutdownThread::Procedure> gProcedure{nullptr};
pthread_t gThread;

static_assert(std::atomic<ShutdownThread::Procedure>::is_always_lock_free, "read in a signal handler");

void* ThreadMain(void*) {
  prctl(PR_SET_NAME, kThreadName, 0, 0, 0);
  while (sem_wait(&gWake) != 0) {
    // Interrupted by a signal: wait on.
  }
  gProcedure.load()(gRequest);
  // The procedure ends the process; should it come back, end it here.
  _exit(gRequest.signal);
}

}  // namespace

bool ShutdownThread::Start(Procedure procedure) {
  if (gStarted.load()) return true;
  if (sem_init(&gWake, 0, 0) != 0) return false;
  gProcedure.store(procedure);
  // The thread inherits the blocked set from here.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (int i = 0; i < kBlockedSignalCount; ++i) sigaddset(&blocked, kBlockedSignals[i]);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const int result = pthread_create(&gThread, nullptr, &ThreadMain, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (result != 0) {
    sem_destroy(&gWake);
    return false;
  }
  pthread_detach(gThread);
  gStarted.store(true);
  return true;
}

bool ShutdownThread::Wake(int signal) {
  if (!gStarted.load()) return false;
  gRequest.signal = signal;
  std::memset(gRequest.threadName, 0, sizeof(gRequest.threadName));
  prctl(PR_GET_NAME, gRequest.threadName, 0, 0, 0);
  DeviceDebug::CaptureStack(&gRequest.stack);
  // sem_post orders the notes above before the thread's sem_wait returns.
  return sem_post(&gWake) == 0;
}

bool ShutdownThread::IsCurrent() { return gStarted.load() && pthread_equal(gThread, pthread_self()) != 0; }
