/*
 * Arm and the waits run on the sender and Post on the receiver; the mutex guards both times and
 * pairs each notify with the predicate check, so no post or stop slips between check and sleep.
 */
#include "main/kora/fleet/fms_ack_waiter.h"

#include "main/kora/base/device_debug.h"

void FmsAckWaiter::Arm() {
  std::lock_guard<std::mutex> lock(mMutex);
  mReceived.store(false);
  mArmedAt = mClock.SteadyNow();
}

void FmsAckWaiter::Post(bool valid, uint8_t code) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (valid) {
    mPositive.store(code != 0);
    mReceived.store(true);
    mReceivedAt = mClock.SteadyNow();
  }
  mCond.notify_all();
}

Clock::SteadyTime FmsAckWaiter::ReceivedAt() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mReceivedAt;
}

bool FmsAckWaiter::Wait(std::chrono::milliseconds limit, const std::function<void()>& eachStep) {
  Clock::SteadyTime armedAt;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    armedAt = mArmedAt;
  }
  return WaitUntil(armedAt + limit, eachStep);
}

bool FmsAckWaiter::WaitUntil(Clock::SteadyTime deadline, const std::function<void()>& eachStep) {
  while (!mStopped.load()) {
    if (eachStep) eachStep();
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mCond.wait_for(lock, kStep, [this] { return mReceived.load() || mStopped.load(); });
    }
    // exchange consumes the acknowledgement so it answers one wait only, and it is checked before
    // the deadline, so one that arrived during the last step still counts.
    if (mReceived.exchange(false)) return mPositive.load();
    if (mClock.SteadyNow() >= deadline) break;
  }
  DeviceDebug::Print(DeviceDebug::Red, mTimeoutLine, "");
  return false;
}

void FmsAckWaiter::Stop() {
  std::lock_guard<std::mutex> lock(mMutex);
  mStopped.store(true);
  mCond.notify_all();
}
