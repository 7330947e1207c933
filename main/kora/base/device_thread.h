// DeviceThread: a DeviceObject that owns one POSIX thread running
// OnInit, Run and OnDeInit. The thread is named after the class name.
//
// Life cycle: Start -> running -> Run returned (the running flag stays set)
// -> StopUntilExit/ThreadExit -> not running. ThreadStop only asks Run to
// leave. A thread that stops itself from OnInit or Run stays running until
// its OnDeInit has returned and then detaches and ends; one that ends itself
// in OnDeInit detaches and is not running from that call on. A subclass
// whose Run uses its own members must call StopUntilExit() in its own
// destructor (or stop path): the base destructor runs after those members
// are gone.
//
// Join or detach: each thread is either joined by one owner or detached,
// never both and never neither. The choice is made under one lock: an owner
// joins only while it holds the join turn, and the thread (or an owner
// finding it parked) detaches it only while nobody holds that turn. A thread
// that ends itself while an owner is joining it leaves its end to that
// owner.
//
// A thread that will never leave its current call (held in the signal
// handler after its own fault, or in a power-off request until the process
// ends) marks itself parked; stopping it then detaches it instead of
// waiting for it.
#ifndef MAIN_KORA_DEVICE_THREAD_H_
#define MAIN_KORA_DEVICE_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

#include "main/kora/base/device_object.h"

class DeviceThread : public DeviceObject {
 public:
  DeviceThread();
  ~DeviceThread() override;

  int OnCreate() override;
  void OnDestroy() override;

  // Starts the thread. policy 0: default attributes; otherwise that
  // scheduling policy with the priority clamped to 1..99. Returns 0, -1 when
  // already running, or pthread_create's error number.
  virtual int Start(int policy, int priority);
  // Sets the stop flag and joins; called from the thread itself, the thread
  // detaches once its OnDeInit has returned. 1 when the thread was running,
  // 0 otherwise.
  virtual int StopUntilExit();
  // As StopUntilExit, but waits at most `bound` for the thread to end. True
  // when it was not running or has ended (or was parked and is detached);
  // false when it still runs (it stays marked running).
  bool StopUntilExitFor(std::chrono::milliseconds bound);
  // Sets the stop flag only.
  virtual void ThreadStop();
  // Joins (or detaches itself) without touching the stop flag. A thread may
  // call it as the last step of its OnDeInit, so that IsRunning turns false
  // as it ends: the framework touches the object no more after OnDeInit.
  virtual int ThreadExit();
  virtual int OnInit();
  virtual void OnDeInit();
  virtual void Run() = 0;

  bool IsRunning() const { return mRunning.load(std::memory_order_acquire); }
  bool IsStopping() const { return mStop.load(std::memory_order_acquire); }
  bool IsParked() const { return mParked.load(std::memory_order_acquire); }

  // Marks the calling thread parked when it is a DeviceThread's (else does
  // nothing). Async-signal-safe: called from the signal handler.
  static void ParkCurrent();
  pthread_t GetThreadId() const { return mThreadId.load(std::memory_order_acquire); }

  // The object whose thread has the given id, or null.
  static DeviceThread* FindByThreadId(unsigned long id);

  // Sleeps; (0, 0) sleeps 999999999 ns. A signal resumes the remaining time.
  // 0 when the time has passed.
  static int NanoSleep(time_t sec, long nsec);
  // ms / 1000 seconds and the rest in milliseconds; 0 sleeps about a second.
  static int Sleep(unsigned ms);
  static int USleep(unsigned long us);
  static int SelectSleep(long sec, long usec);
  static void Yield();

 protected:
  // Tested by every Run loop; set by ThreadStop and StopUntilExit and never
  // cleared by the framework.
  std::atomic<bool> mStop{false};

 private:
  // Who ends the thread of the current run; changed only under mDisposalLock.
  enum class Disposal {
    kJoinable,  // nobody has decided yet
    kJoining,   // an owner holds the join turn and is in pthread_*join
    kJoined,    // an owner has joined it
    kDetached,  // detached (by itself, or by an owner because it is parked)
  };
  // What an owner does next, decided under the lock.
  enum class JoinTurn { kJoin, kWait, kDone };

  static void* __entryPoint(void* self);
  void __running();
  bool CalledFromOwnThread() const;
  int JoinOrDetach();
  // The calling thread's own part of JoinOrDetach.
  int DetachSelf();
  // Called by the thread itself: detaches it unless an owner is joining it
  // (or it is detached already). The disposal afterwards.
  Disposal DetachUnlessJoining();
  // Joins in short slices until the thread ends, it is parked (then it is
  // detached) or the deadline passes (ETIMEDOUT, still joinable). A detached
  // thread, or one another owner is joining, is waited for until its
  // running flag falls.
  int JoinUnlessParked(const std::chrono::steady_clock::time_point* deadline);
  JoinTurn TakeJoinTurn(pthread_t id);
  // Hands the join turn back after one join attempt that gave `result`;
  // `givingUp` when the caller's deadline has passed. 0 when the thread is
  // done with (joined, or ended in OnDeInit and now detached), else the
  // join's error (ETIMEDOUT: still joinable).
  int EndJoinTurn(pthread_t id, int result, bool givingUp);

  std::atomic<bool> mRunning{false};
  std::atomic<bool> mParked{false};
  // Set by the thread just before OnDeInit.
  std::atomic<bool> mDeInitStarted{false};
  std::mutex mDisposalLock;
  Disposal mDisposal = Disposal::kJoinable;  // under mDisposalLock
  // Written by Start and by the new thread itself, whichever comes first.
  std::atomic<pthread_t> mThreadId;
  pthread_key_t mKey;

  static std::map<unsigned long, DeviceThread*> mThreadList;
  static std::mutex mThreadMutex;
};

#endif  // MAIN_KORA_DEVICE_THREAD_H_
