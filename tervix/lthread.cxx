/*
 * Runs a Looper on the thread itself: readyToRun creates it, threadLoop polls it once per pass,
 * and Post queues message numbers that MHandler passes to onMessage. The posted and handled
 * counters let WaitHandled block until earlier posts are done.
 */
#include "tervix/lthread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "main/kora/base/device_debug.h"

namespace tervix {

LThread::LThread() : android::Thread(false) {}

LThread::~LThread() = default;

android::status_t LThread::run(const char* name, int32_t priority, size_t stack) {
  // snprintf keeps at most 15 characters plus the terminator.
  if (name != nullptr) std::snprintf(mName, sizeof(mName), "%s", name);
  return android::Thread::run(name, priority, stack);
}

void LThread::requestExit() {
  android::Thread::requestExit();
  std::lock_guard<std::mutex> lock(mLooperLock);
  // Without this wake, a poll with mPollTimeout -1 would never return to see the exit request.
  if (mLooper != nullptr) mLooper->wake();
}

android::status_t LThread::readyToRun() {
  android::sp<android::Looper> looper = new android::Looper(true);
  mHandler = new MHandler(this);
  mTid = static_cast<pid_t>(::syscall(SYS_gettid));
  mThreadId = android::getThreadId();
  mStartMark = 500;
  // The log lines carry the kernel's thread name.
  if (mName[0] != '\0') pthread_setname_np(pthread_self(), mName);
  // mHandler is set before the looper is published under the lock, so a Post that sees the looper
  // also sees the handler.
  std::lock_guard<std::mutex> lock(mLooperLock);
  mLooper = looper;
  return android::NO_ERROR;
}

bool LThread::threadLoop() {
  android::sp<android::Looper> looper;
  {
    std::lock_guard<std::mutex> lock(mLooperLock);
    looper = mLooper;
  }
  if (looper == nullptr) return false;
  // The poll runs without the lock held, so Post can still queue while the thread waits.
  const int result = looper->pollOnce(mPollTimeout);
  switch (result) {
    case android::Looper::POLL_TIMEOUT:
      onTimeOut();
      break;
    case android::Looper::POLL_WAKE:
    case android::Looper::POLL_CALLBACK:
    case android::Looper::POLL_ERROR:
      break;
    default:
      DeviceDebug::Print(DeviceDebug::White, "Looper:: unknown status %d\n%s", result, "");
      break;
  }
  return !exitPending();
}

void LThread::onEvent(int, int, void*) {}
void LThread::onTimeOut() {}
void LThread::onMessage(int) {}
void LThread::SendMessage(int, void*) {}

bool LThread::Post(int what) {
  std::lock_guard<std::mutex> lock(mLooperLock);
  if (mLooper == nullptr || mHandler == nullptr) return false;
  mLooper->sendMessage(mHandler, android::Message(what));
  ++mPosted;
  return true;
}

bool LThread::WaitHandled(std::chrono::milliseconds bound) const {
  uint64_t posted = 0;
  {
    std::lock_guard<std::mutex> lock(mLooperLock);
    // Only posts counted before this snapshot are waited for: with 3 posted and 1 handled, the
    // call waits for 2 more.
    posted = mPosted;
  }
  std::unique_lock<std::mutex> lock(mHandledLock);
  return mHandledChanged.wait_for(lock, bound, [this, posted] { return mHandled >= posted; });
}

void LThread::CountHandled() {
  {
    std::lock_guard<std::mutex> lock(mHandledLock);
    ++mHandled;
  }
  mHandledChanged.notify_all();
}

}  // namespace tervix
