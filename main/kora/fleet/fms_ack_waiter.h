// FmsAckWaiter: the wait of a block transfer for the terminal's
// acknowledgement. The receiver posts each acknowledgement (result and the
// received flag, atomics); the sender arms the waiter before it sends a
// block (the flag is cleared, so a late acknowledgement never counts for the
// next one, and the send time is taken) and then waits, in steps of at most
// 100 ms, until one came or the limit passed on its clock. The limit counts
// from the send: time the sender spent between sending and waiting (a slow
// write, a busy thread) is not given to the terminal again. Each step may do
// some work (a relay entry for the companion camera). Stop ends every wait
// at once.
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

  // Before a block goes out: forgets an earlier acknowledgement and takes
  // the send time.
  void Arm();
  // From the receiver: an acknowledgement frame (`valid` false: malformed,
  // only wakes the waiter).
  void Post(bool valid, uint8_t code);
  // True when a positive acknowledgement came within `limit` of the last
  // Arm; `eachStep` runs once per step. An acknowledgement that came counts
  // even when the limit has passed by the time it is looked at.
  bool Wait(std::chrono::milliseconds limit, const std::function<void()>& eachStep = {});
  // The same with the limit's end given (a reply that follows another one
  // counts from that one: ReceivedAt of its waiter).
  bool WaitUntil(Clock::SteadyTime deadline, const std::function<void()>& eachStep = {});
  // When the last valid acknowledgement came (on the clock).
  Clock::SteadyTime ReceivedAt() const;
  void Stop();
  void Restart() { mStopped.store(false); }

 private:
  const Clock& mClock;
  const char* mTimeoutLine;
  mutable C11Mutex<std::mutex> mMutex{"FmsAck"};
  std::condition_variable mCond;
  Clock::SteadyTime mArmedAt;     // under mMutex
  Clock::SteadyTime mReceivedAt;  // under mMutex
  std::atomic<bool> mReceived{false};
  std::atomic<bool> mPositive{false};
  std::atomic<bool> mStopped{false};
};

#endif  // MAIN_KORA_FLEET_FMS_ACK_WAITER_H_
