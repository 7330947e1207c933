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
// Set when the thread stopped itself from OnInit or Run: it leaves by itself
// once OnDeInit has returned.
thread_local bool tStoppedItself = false;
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
  mDeInitStarted.store(false, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> hold(mDisposalLock);
    mDisposal = Disposal::kJoinable;
  }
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
  if (!mDeInitStarted.load(std::memory_order_acquire)) {
    // Stopped from OnInit or Run: OnDeInit has still to run on the object,
    // so the thread stays running and leaves at the end of __running.
    tStoppedItself = true;
    return 0;
  }
  // The documented last step of OnDeInit: from here on the owner may delete
  // the object, and the framework no longer touches it.
  DetachUnlessJoining();
  tEndedInDeInit = true;
  mRunning.store(false, std::memory_order_release);
  return 0;
}

DeviceThread::Disposal DeviceThread::DetachUnlessJoining() {
  std::lock_guard<std::mutex> hold(mDisposalLock);
  // An owner holding the join turn ends the thread with its join; nobody
  // else may detach it meanwhile.
  if (mDisposal == Disposal::kJoinable && pthread_detach(pthread_self()) == 0) mDisposal = Disposal::kDetached;
  return mDisposal;
}

DeviceThread::JoinTurn DeviceThread::TakeJoinTurn(pthread_t id) {
  std::lock_guard<std::mutex> hold(mDisposalLock);
  switch (mDisposal) {
    case Disposal::kJoined:
      return JoinTurn::kDone;
    case Disposal::kDetached:
      // Nobody may join a detached thread: its falling flag is its end.
      return !IsRunning() || IsParked() ? JoinTurn::kDone : JoinTurn::kWait;
    case Disposal::kJoining:
      return JoinTurn::kWait;  // another owner's join ends it
    case Disposal::kJoinable:
      break;
  }
  if (IsParked()) {
    DeviceDebug::Print(DeviceDebug::NonBold, DeviceDebug::Yellow, DeviceDebug::Default,
                       "[[%-35s]] parked, not waited for%s\n", GetClassname().c_str(), "");
    if (pthread_detach(id) == 0) mDisposal = Disposal::kDetached;
    return JoinTurn::kDone;
  }
  mDisposal = Disposal::kJoining;
  return JoinTurn::kJoin;
}

int DeviceThread::EndJoinTurn(pthread_t id, int result, bool givingUp) {
  std::lock_guard<std::mutex> hold(mDisposalLock);
  if (result == 0) {
    mDisposal = Disposal::kJoined;
    return 0;
  }
  if (result == ETIMEDOUT && givingUp && !IsRunning()) {
    // It ended itself in OnDeInit while this owner held the turn, leaving
    // its end to the join: nobody joins it now, so it is detached.
    if (pthread_detach(id) == 0) mDisposal = Disposal::kDetached;
    return 0;
  }
  mDisposal = Disposal::kJoinable;
  if (result != ETIMEDOUT) {
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "[ERR][%s:%d] [[%s]] join failed: %s\n", kClassName, __LINE__, GetClassname().c_str(),
                       strerror(result));
  }
  return result;
}

int DeviceThread::JoinUnlessParked(const std::chrono::steady_clock::time_point* deadline) {
  const pthread_t id = StartedThreadId(*this);
  if (id == kNoThread) return ESRCH;  // its Start failed meanwhile
  for (;;) {
    const JoinTurn turn = TakeJoinTurn(id);
    if (turn == JoinTurn::kDone) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (turn == JoinTurn::kWait) {
      if (deadline != nullptr && now >= *deadline) return ETIMEDOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Joined in slices, so that a thread parking meanwhile is seen.
    auto until = now + kJoinSlice;
    if (deadline != nullptr && *deadline < until) until = *deadline;
    const int joined = JoinBefore(id, until);
    const bool givingUp = deadline != nullptr && std::chrono::steady_clock::now() >= *deadline;
    const int result = EndJoinTurn(id, joined, givingUp);
    if (result != ETIMEDOUT || givingUp) return result;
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

  tStoppedItself = false;
  tEndedInDeInit = false;
  OnInit();
  Run();
  mDeInitStarted.store(true, std::memory_order_release);
  OnDeInit();

  // A thread that ended itself in OnDeInit (ThreadExit) may already belong
  // to a deleted object: from here on only locals and statics are touched,
  // but for the lines below, run only while the object is alive.
  if (key != kNoKey) pthread_key_delete(key);
  tCurrent = nullptr;
  {
    std::lock_guard<std::mutex> lock(mThreadMutex);
    mThreadList.erase(self);
  }
  // A thread that stopped itself from OnInit or Run ends here: detached, its
  // falling flag is its end (the last touch of the object). While an owner
  // is joining it, that owner's join ends it instead.
  if (tStoppedItself && !tEndedInDeInit && DetachUnlessJoining() == Disposal::kDetached) {
    mRunning.store(false, std::memory_order_release);
  }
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
