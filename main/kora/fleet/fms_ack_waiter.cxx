#include "main/kora/fleet/fms_ack_waiter.h"

#include "main/kora/base/device_debug.h"

void FmsAckWaiter::Post(bool valid, uint8_t code) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (valid) {
    mPositive.store(code != 0);
    mReceived.store(true);
  }
  mCond.notify_all();
}

bool FmsAckWaiter::Wait(std::chrono::milliseconds limit, const std::function<void()>& eachStep) {
  const Clock::SteadyTime deadline = mClock.SteadyNow() + limit;
  while (!mStopped.load()) {
    if (eachStep) eachStep();
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mCond.wait_for(lock, kStep, [this] { return mReceived.load() || mStopped.load(); });
    }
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
