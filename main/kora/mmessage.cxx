/*
 * Tracks a handled message's pending flag and result under one pthread mutex. handleMessage runs
 * handler, then clears mPending and broadcasts, releasing every wait() caller.
 */
#include "main/kora/mmessage.h"

namespace android {
namespace vexar {

MMessage::MMessage() = default;

MMessage::~MMessage() {
  pthread_cond_destroy(&mCond);
  pthread_mutex_destroy(&mLock);
}

void MMessage::handleMessage(const android::Message& message) {
  handler(message.what);
  // The handler runs before the lock is taken, so the lock is not held during it.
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
