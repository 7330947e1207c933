// The media library's thread base: an Android Thread that owns a Looper and
// dispatches posted message numbers to onMessage. No registry of named
// threads, no delayed or blocking send: callers post and return. A caller
// can wait until everything posted before its wait was handled.
#ifndef TERVIX_LTHREAD_H_
#define TERVIX_LTHREAD_H_

#include <utils/Looper.h>
#include <utils/Thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tervix {

class LThread : public android::Thread {
 public:
  // Forwards the looper's messages to the thread's onMessage. It holds the
  // thread by a plain pointer: the thread owns the looper and with it
  // every handler reference, so a strong one would keep both alive forever.
  class MHandler : public android::MessageHandler {
   public:
    explicit MHandler(LThread* thread) : mThread(thread) {}
    void handleMessage(const android::Message& message) override {
      mThread->onMessage(message.what);
      mThread->CountHandled();
    }

   private:
    LThread* mThread;
  };

  LThread();
  ~LThread() override;

  android::status_t run(const char* name, int32_t priority = android::PRIORITY_DEFAULT, size_t stack = 0) override;
  // Asks the loop to end and wakes it (its poll may wait for seconds).
  void requestExit() override;
  // On the new thread: creates the looper and the handler, records the ids.
  android::status_t readyToRun() override;
  // One poll of the looper: a time-out calls onTimeOut; an unknown result
  // is logged.
  bool threadLoop() override;
  virtual void onEvent(int fd, int events, void* data);
  virtual void onTimeOut();
  virtual void onMessage(int what);
  // Does nothing here; subclasses take their messages.
  virtual void SendMessage(int what, void* data);
  // Waits until the thread has handled every message posted before the
  // call (the looper hands them out in the order they were posted); false
  // when `bound` (steady clock) ran out first.
  bool WaitHandled(std::chrono::milliseconds bound) const;

 protected:
  // Queues `what` for the thread; false when it has no looper yet.
  bool Post(int what);

  int mPollTimeout = -1;  // ms; -1 waits without limit
  char mName[16] = {};    // the thread's name (the kernel keeps 15 characters)
  android::sp<MHandler> mHandler;
  std::atomic<pid_t> mTid{0};
  std::atomic<android_thread_id_t> mThreadId{nullptr};
  uint32_t mStartMark = 0;  // 500 once the thread runs

 private:
  void CountHandled();

  mutable std::mutex mLooperLock;
  android::sp<android::Looper> mLooper;
  uint64_t mPosted = 0;  // messages posted so far (under mLooperLock, which orders them)
  mutable std::mutex mHandledLock;
  mutable std::condition_variable mHandledChanged;
  uint64_t mHandled = 0;  // messages handled so far
};

}  // namespace tervix

#endif  // TERVIX_LTHREAD_H_
