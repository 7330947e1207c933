// android::vexar::LThread: a thread that owns an Android Looper and is driven
// by messages. PostMessage queues a message number (optionally after a delay
// in nanoseconds) and returns; SendMessage queues it and waits until the
// target thread has handled it in onMessage. Every thread started with a
// name is entered in a process-wide registry (never emptied: a registered
// thread lives until the process ends, and nothing joins it at exit).
//
// Subclasses override readyToRun (calling the base first), threadLoop,
// onMessage, onTimeOut (called when mPollTimeout, in milliseconds, passes
// without an event; -1 waits without limit) and onEvent (file descriptors
// added to the looper with eventReceiver as callback and the thread as data).
#ifndef MAIN_KORA_LTHREAD_H_
#define MAIN_KORA_LTHREAD_H_

#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Thread.h>

#include <atomic>
#include <mutex>

#include "main/kora/base/mlooper.h"
#include "main/kora/base/mmessage.h"

namespace android {
namespace vexar {

enum FactoryMode {
  FACTORY_MODE_OFF = 0,
  FACTORY_MODE_ON = 1,
};

enum SetSerialMode {
  SERIAL_MODE_OFF = 0,
  SERIAL_MODE_ON = 1,
};

class LThread : public android::Thread {
 public:
  // The stop message; broadcast at most once per process.
  static constexpr int kStopMessage = static_cast<int>(0xF0000001u);

  // The handler of one message for one thread: runs the target's onMessage.
  class MHandler : public MMessage {
   public:
    explicit MHandler(LThread* target) : mTarget(target) {}
    bool handler(int what) override;

   private:
    LThread* mTarget;
  };

  LThread();
  ~LThread() override;

  // Registers the thread under `name` (replacing an earlier entry of that
  // name) and starts it. Without a name nothing starts: a banner, a 5 s
  // pause and BAD_VALUE (-22).
  status_t run(const char* name, int32_t priority = PRIORITY_DEFAULT, size_t stack = 0) override;
  // Runs first on the new thread: creates the looper and names the thread.
  status_t readyToRun() override;
  // Polls the looper (Idle) until exit is requested; a failing poll is
  // logged once and retried every 10 ms.
  bool threadLoop() override;
  // One poll of the looper with mPollTimeout; POLL_TIMEOUT calls onTimeOut.
  virtual int Idle();
  virtual void onEvent(int fd, int events, void* data);
  virtual void onTimeOut();
  virtual void onMessage(int what);

  // True until readyToRun has created the looper.
  bool LooperEmpty() const;
  android::String8 getName() const;
  // The looper (null before readyToRun): subclasses add their descriptors.
  android::sp<MLooper> getLooper() const;
  // Queues `what` for this thread (after `delay` ns of uptime when >= 1).
  // NO_MEMORY (-12) with "Message No Memory Looper" before the looper exists.
  int postMessage(const android::sp<MHandler>& handler, int what, long long delay);
  // Kernel thread id of the running thread (0 before readyToRun).
  int getTid() const { return mTid.load(); }

  // Nothing for a null target; the message is dropped when the target has
  // no looper yet.
  static void PostMessage(LThread* target, int what, long long delay);
  // Returns once the target has handled the message (at once when it was
  // refused; within 100 ms of the target thread's end when it ends first). Sent to the calling thread itself, the message is posted and
  // the call returns without waiting (it could never be handled otherwise).
  static void SendMessage(LThread* target, int what);
  // SendMessage / PostMessage to every registered thread in registry order
  // (the send skips `except`). kStopMessage acts only on the first call.
  static void BroadcastSendMessage(int what, LThread* except);
  static void BroadcastPostMessage(int what);
  static void setLThreadObject(const android::String16& name, const android::sp<LThread>& thread);
  static android::sp<LThread> getLThreadObject(const android::String16& name);
  static void showThreads();
  // Looper callback for file descriptors: data is the LThread. Returns 1
  // (keep the descriptor registered).
  static int eventReceiver(int fd, int events, void* data);

  static FactoryMode getFactoryMode();
  static void setFactoryMode(FactoryMode mode);
  static SetSerialMode getSerialMode();
  static void setSerialMode(SetSerialMode mode);

 protected:
  std::atomic<int> mTid{0};
  std::atomic<android_thread_id_t> mThreadId{nullptr};
  android::String8 mName;
  // Milliseconds Idle waits for an event; -1 without limit. Subclasses that
  // want periodic onTimeOut calls set it before run or in readyToRun.
  int mPollTimeout = -1;
  android::sp<MHandler> mHandler;

 private:
  // Set on the thread by readyToRun, read by any thread that posts.
  mutable std::mutex mLooperLock;
  android::sp<MLooper> mLooper;
};

}  // namespace vexar
}  // namespace android

#endif  // MAIN_KORA_LTHREAD_H_
