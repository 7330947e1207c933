/*
 * Runs one POSIX thread per object. Start claims the running flag and creates the thread, with an
 * explicit scheduling policy when one is given. The thread then enters __running, which registers
 * the object in a static map keyed by its pthread id (guarded by mThreadMutex), stores the object
 * under a thread-specific key, runs OnInit, Run and OnDeInit, and unregisters. StopUntilExit sets
 * mStop for Run to see, then joins, or detaches when called from the thread itself, and clears the
 * running flag so Start may be called again. The static helpers sleep through nanosleep or select,
 * or yield.
 */
#include "interlock/common/interlock_thread.h"

#include <sched.h>
#include <sys/select.h>

#include <cerrno>

// Each running thread's id (cast to unsigned long) maps to its object so GetThread can find it;
// every access holds mThreadMutex.
std::map<unsigned long, InterlockThread*> InterlockThread::mThreadList;
std::mutex InterlockThread::mThreadMutex;

namespace {
// Matches mThread's initial value, so CalledFromOwnThread is false for an object whose thread was
// never started.
constexpr pthread_t kNoThread = static_cast<pthread_t>(-1);
}  // namespace

InterlockThread::~InterlockThread() { StopUntilExit(); }

int InterlockThread::Start(int policy, int priority) {
  // The running flag is claimed before the thread exists, so a thread that
  // ends at once is never overtaken by a late "running".
  bool expected = false;
  if (!mRunning.compare_exchange_strong(expected, true)) return -1;
  mStop.store(false);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (policy != 0) {
    sched_param param{};
    // Out-of-range priorities are clamped, not refused: 0 becomes 1 and 150 becomes 99.
    param.sched_priority = priority < 1 ? 1 : (priority > 99 ? 99 : priority);
    // Without explicit scheduling the new thread inherits the creator's policy and the two
    // settings below have no effect.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, policy);
    pthread_attr_setschedparam(&attr, &param);
  }
  pthread_t id;
  const int result = pthread_create(&id, &attr, &InterlockThread::__entryPoint, this);
  pthread_attr_destroy(&attr);
  if (result != 0) {
    // Releasing the flag on failure lets a later Start try again; otherwise IsRunning would stay
    // true for a thread that never existed.
    mRunning.store(false);
    return result;
  }
  // The thread stores the same id itself in __running; whichever store runs first, mThread ends up
  // holding the created thread's id.
  mThread.store(id);
  return result;
}

void* InterlockThread::__entryPoint(void* self) {
  static_cast<InterlockThread*>(self)->__running();
  return nullptr;
}

void InterlockThread::__running() {
  const pthread_t self = pthread_self();
  // Stored from inside the thread so that CalledFromOwnThread already holds in OnInit and Run,
  // even before Start's own store has happened.
  mThread.store(self);
  {
    std::lock_guard<std::mutex> lock(mThreadMutex);
    mThreadList[static_cast<unsigned long>(self)] = this;
  }
  if (pthread_key_create(&mKey, nullptr) == 0) {
    pthread_setspecific(mKey, this);
  } else {
    // kNoKey marks a failed key creation so that the key is not deleted at the end.
    mKey = kNoKey;
  }

  OnInit();
  Run();
  OnDeInit();

  if (mKey != kNoKey) {
    pthread_key_delete(mKey);
    mKey = kNoKey;
  }
  // Unregistering last makes GetThread return null for this id once OnDeInit has finished.
  std::lock_guard<std::mutex> lock(mThreadMutex);
  mThreadList.erase(static_cast<unsigned long>(self));
}

bool InterlockThread::CalledFromOwnThread() const {
  const pthread_t id = mThread.load();
  return id != kNoThread && pthread_equal(id, pthread_self());
}

int InterlockThread::JoinOrDetach() {
  const pthread_t id = mThread.load();
  // A thread cannot join itself, so from its own thread it is detached and its resources are freed
  // when it ends; from any other thread this blocks until Run returns.
  const int result = CalledFromOwnThread() ? pthread_detach(id) : pthread_join(id, nullptr);
  mRunning.store(false);
  return result;
}

int InterlockThread::StopUntilExit() {
  if (!IsRunning()) return 0;
  mStop.store(true);
  JoinOrDetach();
  return 1;
}

void InterlockThread::ThreadStop() { mStop.store(true); }

int InterlockThread::ThreadExit() {
  if (!IsRunning()) return 0;
  return JoinOrDetach();
}

InterlockThread* InterlockThread::GetThread(unsigned long tid) {
  std::lock_guard<std::mutex> lock(mThreadMutex);
  const auto found = mThreadList.find(tid);
  return found == mThreadList.end() ? nullptr : found->second;
}

int InterlockThread::Sleep(unsigned ms) {
  // For example 2500 ms becomes 2 s and 500000000 ns.
  return NanoSleep(static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L);
}

int InterlockThread::NanoSleep(time_t sec, long nsec) {
  timespec request{sec, nsec};
  // A zero request sleeps just under one second instead of returning at once.
  if (sec == 0 && nsec == 0) request.tv_nsec = 999999999L;
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0) {
    if (errno != EINTR) return -1;
    // A signal only shortens the sleep: the loop resumes with the time nanosleep reports as left,
    // and any other error gives -1.
    request = remaining;
  }
  return 0;
}

int InterlockThread::SelectSleep(long sec, long usec) {
  timeval tv{sec, usec};
  // With no descriptors, select only waits: 0 after the full time, -1 when a signal interrupts it
  // (the time left is not resumed).
  return select(0, nullptr, nullptr, nullptr, &tv);
}

int InterlockThread::USleep(unsigned long us) {
  // For example 1500000 us becomes 1 s and 500000000 ns.
  return NanoSleep(static_cast<time_t>(us / 1000000UL), static_cast<long>(us % 1000000UL) * 1000L);
}

void InterlockThread::Yield() { sched_yield(); }

int InterlockThread::GetThreadMode() {
  pthread_attr_t attr;
  // Reads freshly initialised attributes, so the result is the system default, not the scope of a
  // running thread.
  pthread_attr_init(&attr);
  int scope = 0;
  pthread_attr_getscope(&attr, &scope);
  pthread_attr_destroy(&attr);
  return scope;
}
