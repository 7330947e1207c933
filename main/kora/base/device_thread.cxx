#include "main/kora/base/device_thread.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/select.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "main/kora/base/device_debug.h"

namespace {
constexpr char kClassName[] = "device_thread.cxx";
// 1024 lies outside the range of valid keys and marks "no key".
constexpr pthread_key_t kNoKey = 1024;
constexpr pthread_t kNoThread = static_cast<pthread_t>(-1);
// How long one join attempt waits before looking at the parked mark again.
constexpr std::chrono::milliseconds kJoinSlice{50};

#if defined(__SANITIZE_THREAD__)
#define KORA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORA_THREAD_SANITIZER 1
#endif
#endif

// Waits for the thread until `until` (steady clock).
int JoinBefore(pthread_t id, std::chrono::steady_clock::time_point until) {
#ifdef KORA_THREAD_SANITIZER
  // ThreadSanitizer (LLVM 14) does not intercept pthread_clockjoin_np: it
  // would miss every join, report the joined thread's last accesses as
  // races and take its reused id for a live thread. Its builds wait one
  // slice with pthread_timedjoin_np on the wall clock instead (a clock step
  // only lengthens or shortens that slice; the caller's bound is steady).
  const auto left = until - std::chrono::steady_clock::now();
  const auto since = (std::chrono::system_clock::now() + left).time_since_epoch();
#else
  // pthread_clockjoin_np takes CLOCK_MONOTONIC, the clock of steady_clock.
  const auto since = until.time_since_epoch();
#endif
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec at{};
  at.tv_sec = static_cast<time_t>(seconds.count());
  at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
#ifdef KORA_THREAD_SANITIZER
  return pthread_timedjoin_np(id, nullptr, &at);
#else
  return pthread_clockjoin_np(id, nullptr, CLOCK_MONOTONIC, &at);
#endif
}

// The id of `thread` for a join from another thread. A thread that another
// thread is starting may show its running flag before Start published its
// id: that comes as soon as pthread_create returns.
pthread_t StartedThreadId(const DeviceThread& thread) {
  pthread_t id = thread.GetThreadId();
  while (id == kNoThread && thread.IsRunning()) {
    sched_yield();
    id = thread.GetThreadId();
  }
  return id;
}

static_assert(std::atomic<bool>::is_always_lock_free, "the parked mark is set in a signal handler");

// The object whose thread this is; read by ParkCurrent inside a signal
// handler (static TLS: no allocation on access).
thread_local DeviceThread* tCurrent __attribute__((tls_model("initial-exec"))) = nullptr;
// Set when the thread ended itself inside OnDeInit: its object may be gone
// the moment OnDeInit returns.
thread_local bool tEndedInDeInit = false;
}  // namespace

std::map<unsigned long, DeviceThread*> DeviceThread::mThreadList;
std::mutex DeviceThread::mThreadMutex;

DeviceThread::DeviceThread() : mThreadId(kNoThread), mKey(kNoKey) { SetClassname(kClassName); }

DeviceThread::~DeviceThread() {
  if (IsRunning()) {
    // The subclass did not stop its thread in its own destructor: its members
    // are already gone. Join all the same so the thread never outlives the
    // object.
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "[ERR][%s:%d] [[%s]] destroyed while its thread runs%s\n", "device_thread.cxx",
                       __LINE__, GetClassname().c_str(), "");
  }
  StopUntilExit();
}

int DeviceThread::OnCreate() {
  SetClassname(kClassName);
  return 0;
}

void DeviceThread::OnDestroy() { StopUntilExit(); }

int DeviceThread::Start(int policy, int priority) {
  // Claim the running flag before the thread exists, so a thread that ends
  // at once can never be overtaken by a late "running := true".
  bool expected = false;
  if (!mRunning.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return -1;
  mSelfDetached.store(false, std::memory_order_relaxed);
  mDeInitStarted.store(false, std::memory_order_relaxed);
  // Until the new id is published a stop from another thread waits for it
  // (StartedThreadId), never taking an earlier run's id.
  mThreadId.store(kNoThread, std::memory_order_release);

  // The thread runs under the base name of its class name. It is cut here,
  // before the thread exists, so no other thread reads it while it changes.
  const std::string& name = GetClassname();
  const std::string::size_type slash = name.rfind('/');
  if (slash != std::string::npos) SetClassname(name.substr(slash + 1).c_str());

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  if (policy != 0) {
    if (priority < 1) priority = 1;
    if (priority > 99) priority = 99;
    sched_param param{};
    param.sched_priority = priority;
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, policy);
    pthread_attr_setschedparam(&attr, &param);
  }
  pthread_t id;
  const int result = pthread_create(&id, &attr, &DeviceThread::__entryPoint, this);
  pthread_attr_destroy(&attr);
  if (result != 0) {
    mRunning.store(false, std::memory_order_release);
    return result;
  }
  mThreadId.store(id, std::memory_order_release);
  return 0;
}

bool DeviceThread::CalledFromOwnThread() const {
  const pthread_t id = GetThreadId();
  return id != kNoThread && pthread_equal(id, pthread_self());
}

int DeviceThread::JoinOrDetach() {
  if (CalledFromOwnThread()) return DetachSelf();
  const int result = JoinUnlessParked(nullptr);
  mRunning.store(false, std::memory_order_release);
  return result;
}

int DeviceThread::DetachSelf() {
  int result = 0;
  if (!mSelfDetached.load(std::memory_order_acquire)) {
    // Fails (EINVAL) while the owner is joining: the owner's join then ends
    // the thread as usual.
    result = pthread_detach(GetThreadId());
    if (result == 0) mSelfDetached.store(true, std::memory_order_release);
  }
  if (mDeInitStarted.load(std::memory_order_acquire)) {
    // The documented last step of OnDeInit: from here on the owner may
    // delete the object, and the framework no longer touches it.
    tEndedInDeInit = true;
    mRunning.store(false, std::memory_order_release);
  }
  // Stopped from OnInit or Run, the thread has OnDeInit still to run on its
  // object: it stays running until __running has finished with it.
  return result;
}

int DeviceThread::JoinUnlessParked(const std::chrono::steady_clock::time_point* deadline) {
  const pthread_t id = StartedThreadId(*this);
  if (id == kNoThread) return ESRCH;  // its Start failed meanwhile
  for (;;) {
    if (mSelfDetached.load(std::memory_order_acquire)) {
      // Nobody may join a detached thread: wait for its last step instead.
      if (!IsRunning() || IsParked()) return 0;
      if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline) return ETIMEDOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (IsParked()) {
      DeviceDebug::Print(DeviceDebug::NonBold, DeviceDebug::Yellow, DeviceDebug::Default,
                         "[[%-35s]] parked, not waited for%s\n", GetClassname().c_str(), "");
      return pthread_detach(id);
    }
    auto until = std::chrono::steady_clock::now() + kJoinSlice;
    if (deadline != nullptr && *deadline < until) until = *deadline;
    const int result = JoinBefore(id, until);
    // EINVAL: the thread detached itself between the look and the join.
    if (result == EINVAL && mSelfDetached.load(std::memory_order_acquire)) continue;
    if (result != ETIMEDOUT) return result;
    if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline) return ETIMEDOUT;
  }
}

bool DeviceThread::StopUntilExitFor(std::chrono::milliseconds bound) {
  if (!IsRunning()) return true;
  mStop.store(true, std::memory_order_release);
  if (CalledFromOwnThread()) {
    DetachSelf();
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (JoinUnlessParked(&deadline) == ETIMEDOUT) return false;
  mRunning.store(false, std::memory_order_release);
  return true;
}

void DeviceThread::ParkCurrent() {
  DeviceThread* self = tCurrent;
  if (self != nullptr) self->mParked.store(true, std::memory_order_release);
}

int DeviceThread::StopUntilExit() {
  if (!IsRunning()) {
    DeviceDebug::Print(DeviceDebug::NonBold, DeviceDebug::Yellow, DeviceDebug::Default,
                       "[[%-35s]] not running...%s\n", GetClassname().c_str(), "");
    return 0;
  }
  mStop.store(true, std::memory_order_release);
  JoinOrDetach();
  return 1;
}

void DeviceThread::ThreadStop() { mStop.store(true, std::memory_order_release); }

int DeviceThread::ThreadExit() {
  if (!IsRunning()) return 0;
  return JoinOrDetach();
}

int DeviceThread::OnInit() { return 0; }

void DeviceThread::OnDeInit() {
  DeviceDebug::Print(DeviceDebug::NonBold, DeviceDebug::Blue, DeviceDebug::Default,
                     "[[%-35s]] stopping...%s\n", GetClassname().c_str(), "");
}

DeviceThread* DeviceThread::FindByThreadId(unsigned long id) {
  std::lock_guard<std::mutex> lock(mThreadMutex);
  auto it = mThreadList.find(id);
  return it == mThreadList.end() ? nullptr : it->second;
}

void* DeviceThread::__entryPoint(void* self) {
  static_cast<DeviceThread*>(self)->__running();
  pthread_exit(nullptr);
}

void DeviceThread::__running() {
  // The kernel keeps the first 15 characters of the name.
  prctl(PR_SET_NAME, GetClassname().c_str(), 0, 0, 0);

  const unsigned long self = static_cast<unsigned long>(pthread_self());
  mThreadId.store(pthread_self(), std::memory_order_release);
  tCurrent = this;
  {
    std::lock_guard<std::mutex> lock(mThreadMutex);
    mThreadList[self] = this;
  }
  pthread_key_t key = kNoKey;
  if (pthread_key_create(&key, nullptr) != 0) {
    key = kNoKey;
  } else if (pthread_setspecific(key, this) != 0) {
    pthread_key_delete(key);
    key = kNoKey;
  }
  mKey = key;

  OnInit();
  Run();
  mDeInitStarted.store(true, std::memory_order_release);
  // Read before OnDeInit: afterwards the object may be gone.
  const bool detachedBeforeDeInit = mSelfDetached.load(std::memory_order_acquire);
  tEndedInDeInit = false;
  OnDeInit();

  // A thread that ended itself in OnDeInit (ThreadExit) may already belong
  // to a deleted object: from here on only locals and statics are touched,
  // but for the last store below, made only while the object is alive.
  if (key != kNoKey) pthread_key_delete(key);
  tCurrent = nullptr;
  {
    std::lock_guard<std::mutex> lock(mThreadMutex);
    mThreadList.erase(self);
  }
  // A thread that detached itself before OnDeInit and did not end in it
  // ends here: nobody joins it, so its falling flag is its end.
  if (detachedBeforeDeInit && !tEndedInDeInit) mRunning.store(false, std::memory_order_release);
}

int DeviceThread::NanoSleep(time_t sec, long nsec) {
  timespec request{sec, nsec};
  if (sec == 0 && nsec == 0) request.tv_nsec = 999999999;
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0) {
    if (errno != EINTR) return -1;
    request = remaining;
  }
  return 0;
}

int DeviceThread::Sleep(unsigned ms) {
  return NanoSleep(static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L);
}

int DeviceThread::USleep(unsigned long us) {
  return NanoSleep(static_cast<time_t>(us / 1000000UL), static_cast<long>(us % 1000000UL) * 1000L);
}

int DeviceThread::SelectSleep(long sec, long usec) {
  timeval timeout{sec, usec};
  return select(0, nullptr, nullptr, nullptr, &timeout);
}

void DeviceThread::Yield() { sched_yield(); }
