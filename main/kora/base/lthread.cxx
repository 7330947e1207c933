/*
 * Runs each LThread as an Android Looper thread: run registers it by name and starts it,
 * readyToRun builds the looper on the new thread, and threadLoop polls that looper until exit is
 * requested. A message reaches onMessage through a fresh MHandler queued on the target's looper,
 * and SendMessage then waits on that handler's completion flag. Broadcasts walk a copy of the
 * registry, so they can block while the registry's lock stays free.
 */
#include "main/kora/base/lthread.h"

#include <log/log.h>
#include <unistd.h>
#include <utils/AndroidThreads.h>
#include <utils/KeyedVector.h>

#include <cstdio>
#include <vector>

#include "main/kora/base/device_debug.h"

namespace android {
namespace vexar {

namespace {

constexpr char kSourceName[] = "lthread.cxx";
constexpr int kPollErrorPauseMs = 10;

// The registry of named threads, sorted by name, and its lock. Never
// destroyed: registered threads run until the process ends.
struct Registry {
  std::mutex lock;
  android::KeyedVector<android::String16, android::sp<LThread>> threads;
};

Registry& ThreadObjects() {
  // Built on the first call (the static's initialisation is thread-safe) and never freed, so it
  // outlives static destruction while threads still use it.
  static Registry* registry = new Registry();
  return *registry;
}

// A copy of the registry's entries in registry order, taken under its lock,
// so the caller can walk them while other threads register.
std::vector<android::sp<LThread>> RegisteredThreads() {
  Registry& registry = ThreadObjects();
  std::lock_guard<std::mutex> lock(registry.lock);
  std::vector<android::sp<LThread>> threads;
  threads.reserve(registry.threads.size());
  for (size_t i = 0; i < registry.threads.size(); ++i) threads.push_back(registry.threads.valueAt(i));
  return threads;
}

// Each flag lets its broadcast of kStopMessage through once: exchange returns the old value, so
// the first caller sees false and every later caller sees true.
std::atomic<bool> g_stopSent{false};
std::atomic<bool> g_stopPosted{false};
std::atomic<FactoryMode> g_factoryMode{FACTORY_MODE_OFF};
std::atomic<SetSerialMode> g_serialMode{SERIAL_MODE_ON};

const char* const kNoNameBanner[] = {
    "*==========================================*",
    "*                                          *",
    "*  LThread::run()                          *",
    "* need thread name !!!!!!!!!!!!!!!!!       *",
    "*                                          *",
    "*==========================================*",
};

}  // namespace

bool LThread::MHandler::handler(int what) {
  mTarget->onMessage(what);
  return true;
}

LThread::LThread() : android::Thread(true) {}

LThread::~LThread() {
  // The order matters: requestExit sets the flag threadLoop tests, and wake makes a pollOnce that
  // waits without limit return; without the wake, join could wait forever.
  requestExit();
  const android::sp<MLooper> looper = getLooper();
  if (looper != nullptr) looper->wake();
  join();
  mHandler.clear();
  std::lock_guard<std::mutex> lock(mLooperLock);
  mLooper.clear();
}

status_t LThread::run(const char* name, int32_t priority, size_t stack) {
  if (name == nullptr) {
    for (const char* line : kNoNameBanner) std::puts(line);
    sleep(5);
    return BAD_VALUE;
  }
  mName = android::String8(name);
  // The registry holds a strong reference, so the object stays alive while registered. Broadcasts
  // can reach it before its thread runs, but their posts fail with NO_MEMORY until readyToRun
  // creates the looper.
  setLThreadObject(android::String16(name), this);
  return android::Thread::run(name, priority, stack);
}

status_t LThread::readyToRun() {
  {
    std::lock_guard<std::mutex> lock(mLooperLock);
    // Created on the thread that will poll it; the lock pairs with getLooper, which other threads
    // call when they post.
    mLooper = new MLooper(true);
  }
  androidSetThreadName(mName.string());
  // mTid stays 0 until this point, and gettid is never 0, so a send from another thread never
  // mistakes the target for itself.
  mTid = gettid();
  mThreadId = androidGetThreadId();
  return NO_ERROR;
}

bool LThread::threadLoop() {
  bool failing = false;
  while (!exitPending()) {
    // Any result other than an error clears failing, so a later run of failures is logged again.
    if (Idle() != android::Looper::POLL_ERROR) {
      failing = false;
      continue;
    }
    // A looper whose poll fails fails again at once: said once, and retried
    // at a pace that leaves the processor to the other threads.
    if (!failing) {
      DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                         "[ERR][%s:%d] %s: the looper's poll failed, retrying every %d ms%s\n", kSourceName, __LINE__,
                         mName.string(), kPollErrorPauseMs, "");
      failing = true;
    }
    usleep(kPollErrorPauseMs * 1000);
  }
  return false;
}

int LThread::Idle() {
  const android::sp<MLooper> looper = getLooper();
  if (looper == nullptr) return android::Looper::POLL_ERROR;
  const int result = looper->pollOnce(mPollTimeout);
  switch (result) {
    case android::Looper::POLL_WAKE:
    case android::Looper::POLL_CALLBACK:
    case android::Looper::POLL_ERROR:
      return result;
    // With mPollTimeout at -1, pollOnce waits without limit, so onTimeOut runs only when a
    // subclass sets a bound.
    case android::Looper::POLL_TIMEOUT:
      onTimeOut();
      return result;
    default:
      return __android_log_print(ANDROID_LOG_ERROR, nullptr, "Looper::pollOnce() returned unknown status %d", result);
  }
}

void LThread::onEvent(int /*fd*/, int /*events*/, void* /*data*/) {}

void LThread::onTimeOut() {}

void LThread::onMessage(int /*what*/) {}

bool LThread::LooperEmpty() const { return getLooper() == nullptr; }

android::String8 LThread::getName() const { return mName; }

android::sp<MLooper> LThread::getLooper() const {
  std::lock_guard<std::mutex> lock(mLooperLock);
  return mLooper;
}

int LThread::postMessage(const android::sp<MHandler>& handler, int what, long long delay) {
  const android::sp<MLooper> looper = getLooper();
  if (looper == nullptr) {
    std::fputs("Message No Memory Looper", stdout);
    return NO_MEMORY;
  }
  // A delay of 0 or less sends at once; the delayed form counts from now in uptime nanoseconds.
  if (delay >= 1) {
    looper->sendMessageDelayed(delay, handler, android::Message(what));
  } else {
    looper->sendMessage(handler, android::Message(what));
  }
  return NO_ERROR;
}

void LThread::PostMessage(LThread* target, int what, long long delay) {
  if (target == nullptr) return;
  // A fresh handler for each message: the looper keeps a strong reference to it until it runs, so
  // it outlives this call. A failed post is not reported.
  const android::sp<MHandler> handler = new MHandler(target);
  target->postMessage(handler, what, delay);
}

void LThread::SendMessage(LThread* target, int what) {
  if (target == nullptr) return;
  const android::sp<MHandler> handler = new MHandler(target);
  // Kernel ids are compared, so a send made from inside the target's own onMessage or onTimeOut
  // takes this branch.
  if (target->getTid() == gettid()) {
    // Only this thread can handle the message: waiting would never end.
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "[ERR][%s:%d] SendMessage %d to its own thread %s: posted without waiting%s\n", kSourceName,
                       __LINE__, what, target->getName().string(), "");
    target->postMessage(handler, what, 0);
    return;
  }
  if (target->postMessage(handler, what, 0) != NO_ERROR) return;
  // A thread that has ended handles nothing more: the wait ends with it
  // instead of hanging the sender (a shut-down racing a send).
  constexpr int kRunningCheckMs = 100;
  // Waits in 100 ms slices and checks isRunning between them. A target that ends 250 ms into the
  // wait is seen at the third check, about 300 ms in.
  while (!handler->waitFor(kRunningCheckMs)) {
    if (!target->isRunning()) {
      DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                         "[ERR][%s:%d] SendMessage %d to %s: the thread has ended, not handled%s\n", kSourceName,
                         __LINE__, what, target->getName().string(), "");
      return;
    }
  }
}

void LThread::BroadcastSendMessage(int what, LThread* except) {
  if (what == kStopMessage && g_stopSent.exchange(true)) return;
  // Each send waits for its handler before the next starts, so the broadcast takes as long as all
  // the targets together.
  for (const android::sp<LThread>& thread : RegisteredThreads()) {
    if (thread.get() != except) SendMessage(thread.get(), what);
  }
}

void LThread::BroadcastPostMessage(int what) {
  if (what == kStopMessage && g_stopPosted.exchange(true)) return;
  for (const android::sp<LThread>& thread : RegisteredThreads()) {
    std::printf("Getting LThread %s for %p\n", thread->getName().string(), static_cast<void*>(thread.get()));
    PostMessage(thread.get(), what, 0);
  }
}

void LThread::setLThreadObject(const android::String16& name, const android::sp<LThread>& thread) {
  Registry& registry = ThreadObjects();
  std::lock_guard<std::mutex> lock(registry.lock);
  // A thread registered under a name already present takes its place, and the earlier thread loses
  // the registry's reference.
  registry.threads.replaceValueFor(name, thread);
}

android::sp<LThread> LThread::getLThreadObject(const android::String16& name) {
  Registry& registry = ThreadObjects();
  std::lock_guard<std::mutex> lock(registry.lock);
  const ssize_t index = registry.threads.indexOfKey(name);
  if (index < 0) return nullptr;
  return registry.threads.valueAt(static_cast<size_t>(index));
}

void LThread::showThreads() {
  for (const android::sp<LThread>& thread : RegisteredThreads()) {
    std::printf("Name : %-16s ID : %u", thread->getName().string(), static_cast<unsigned>(thread->getTid()));
  }
  std::printf("\n");
}

int LThread::eventReceiver(int fd, int events, void* data) {
  LThread* thread = static_cast<LThread*>(data);
  // The data pointer is also passed on to onEvent as its data. A null pointer is ignored, yet the
  // descriptor stays registered.
  if (thread != nullptr) thread->onEvent(fd, events, data);
  return 1;
}

FactoryMode LThread::getFactoryMode() { return g_factoryMode.load(); }

void LThread::setFactoryMode(FactoryMode mode) { g_factoryMode.store(mode); }

SetSerialMode LThread::getSerialMode() { return g_serialMode.load(); }

void LThread::setSerialMode(SetSerialMode mode) { g_serialMode.store(mode); }

}  // namespace vexar
}  // namespace android
