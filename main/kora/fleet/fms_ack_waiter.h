// FmsAckWaiter: the wait of a block transfer for the terminal's
// acknowledgement. The receiver posts each acknowledgement (result and the
// received flag, atomics); the sender clears the flag before it sends a
// block (so a late acknowledgement never counts for the next one) and then
// waits, in steps of at most 100 ms, until one came or the limit passed on
// its clock; each step may do some work (a relay entry for the companion
// camera). Stop ends every wait at once.
#ifndef MAIN_KORA_FLEET_FMS_ACK_WAITER_H_
#define MAIN_KORA_FLEET_FMS_ACK_WAITER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"

class FmsAckWaiter {
 public:
  static constexpr std::chrono::milliseconds kStep{100};

  // `timeoutLine` is the log line of a wait that ran out (a format whose
  // one "%s" gets an empty text).
  explicit FmsAckWaiter(const Clock& clock, const char* timeoutLine = "### ACK Timeout ###\n%s\n")
      : mClock(clock), mTimeoutLine(timeoutLine) {}

  // Before a block goes out.
  void Arm() { mReceived.store(false); }
  // From the receiver: an acknowledgement frame (`valid` false: malformed,
  // only wakes the waiter).
  void Post(bool valid, uint8_t code);
  // True when a positive acknowledgement came within `limit`; `eachStep`
  // runs once per step.
  bool Wait(std::chrono::milliseconds limit, const std::function<void()>& eachStep = {});
  void Stop();
  void Restart() { mStopped.store(false); }

 private:
  const Clock& mClock;
  const char* mTimeoutLine;
  C11Mutex<std::mutex> mMutex{"FmsAck"};
  std::condition_variable mCond;
  std::atomic<bool> mReceived{false};
  std::atomic<bool> mPositive{false};
  std::atomic<bool> mStopped{false};
};

#endif  // MAIN_KORA_FLEET_FMS_ACK_WAITER_H_
