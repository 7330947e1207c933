/*
 * Completes each message once: the looper thread runs handler, then clears mPending under mLock
 * and broadcasts, waking callers of wait and waitFor. mPending starts at 1 and nothing sets it
 * back.
 */
#include "main/kora/base/mmessage.h"

#include <time.h>

namespace android {
namespace vexar {

MMessage::MMessage() {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // waitFor reads CLOCK_MONOTONIC for its deadline, so the condition variable must wait on the
  // same clock.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&mCond, &attributes);
  pthread_condattr_destroy(&attributes);
}

MMessage::~MMessage() {
  pthread_cond_destroy(&mCond);
  pthread_mutex_destroy(&mLock);
}

void MMessage::handleMessage(const android::Message& message) {
  handler(message.what);
  pthread_mutex_lock(&mLock);
  mPending = 0;
  pthread_cond_broadcast(&mCond);
  pthread_mutex_unlock(&mLock);
}

void MMessage::wait() {
  pthread_mutex_lock(&mLock);
  while (mPending == 1) pthread_cond_wait(&mCond, &mLock);
  pthread_mutex_unlock(&mLock);
}

bool MMessage::waitFor(int bound_ms) {
  // The condition variable waits on the monotonic clock: a wall clock set
  // by GPS or NTP moves no deadline.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += bound_ms / 1000;
  deadline.tv_nsec += static_cast<long>(bound_ms % 1000) * 1000000L;
  // Example: now 5.9 s, bound 250 ms: nsec 900000000 + 250000000 = 1150000000, carried to 6 s and
  // 150000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&mLock);
  int timed = 0;
  while (mPending == 1 && timed == 0) timed = pthread_cond_timedwait(&mCond, &mLock, &deadline);
  const bool handled = mPending == 0;
  pthread_mutex_unlock(&mLock);
  return handled;
}

bool MMessage::isPending() {
  pthread_mutex_lock(&mLock);
  const bool pending = mPending == 1;
  pthread_mutex_unlock(&mLock);
  return pending;
}

int MMessage::getResult() {
  pthread_mutex_lock(&mLock);
  const int result = mResult;
  pthread_mutex_unlock(&mLock);
  return result;
}

void MMessage::setResult(int result) {
  pthread_mutex_lock(&mLock);
  mResult = result;
  pthread_mutex_unlock(&mLock);
}

}  // namespace vexar
}  // namespace android
