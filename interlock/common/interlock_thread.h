// The thread base of the interlock servers and managers (kora7's legacy
// server and discovery responder, the interlock daemon's managers): one
// POSIX thread running OnInit, Run and OnDeInit. It stands apart from
// kora7's DeviceThread so that the interlock layer builds into both programs.
//
// A subclass whose Run uses its own members stops the thread
// (StopUntilExit) in its own destructor: the base destructor runs after
// those members are gone and only joins as a last resort.
#ifndef INTERLOCK_COMMON_INTERLOCK_THREAD_H_
#define INTERLOCK_COMMON_INTERLOCK_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>

class InterlockThread {
 public:
  // The key value that means "no thread-specific key".
  static constexpr pthread_key_t kNoKey = 1024;

  InterlockThread() = default;
  virtual ~InterlockThread();
  InterlockThread(const InterlockThread&) = delete;
  InterlockThread& operator=(const InterlockThread&) = delete;

  // Starts the thread: policy 0 with default attributes, otherwise that
  // scheduling policy with the priority clamped to 1..99. -1 when already
  // running, else pthread_create's result.
  virtual int Start(int policy, int priority);
  // Sets the stop flag and joins the thread (detaches it when called from
  // the thread itself); 1 when it was running, else 0.
  virtual int StopUntilExit();
  // Sets the stop flag, which Run loops test.
  virtual void ThreadStop();
  // Joins (or, from the thread itself, detaches) without setting the stop
  // flag, and clears the running flag.
  virtual int ThreadExit();
  virtual int OnCreate() { return 0; }
  virtual void OnDestroy() { StopUntilExit(); }
  virtual int OnInit() { return 0; }
  virtual void OnDeInit() {}
  virtual void Run() = 0;

  pthread_t GetThreadID() const { return mThread.load(); }
  bool IsRunning() const { return mRunning.load(); }
  bool IsStopping() const { return mStop.load(); }
  // The object whose thread has this id, while it runs; else null.
  static InterlockThread* GetThread(unsigned long tid);

  // ms / 1000 seconds and the rest in milliseconds.
  static int Sleep(unsigned ms);
  // (0, 0) sleeps 999999999 ns; a signal resumes the remaining time.
  static int NanoSleep(time_t sec, long nsec);
  static int SelectSleep(long sec, long usec);
  static int USleep(unsigned long us);
  static void Yield();
  // The contention scope of default thread attributes.
  static int GetThreadMode();

 protected:
  std::atomic<bool> mStop{false};

 private:
  static void* __entryPoint(void* self);
  void __running();
  bool CalledFromOwnThread() const;
  int JoinOrDetach();

  std::atomic<pthread_t> mThread{static_cast<pthread_t>(-1)};
  pthread_key_t mKey = kNoKey;
  std::atomic<bool> mRunning{false};

  static std::map<unsigned long, InterlockThread*> mThreadList;
  static std::mutex mThreadMutex;
};

#endif  // INTERLOCK_COMMON_INTERLOCK_THREAD_H_
