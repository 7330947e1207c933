// FmsAckWaiter on a driven clock: the limit counts from the send (Arm), an
// acknowledgement that came counts however late the sender looks, one that
// came before the send never does, a reply that follows another counts from
// that one, and Stop ends a wait.
#include "main/kora/fleet/fms_ack_waiter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kLimit = seconds(60);
constexpr char kTimeoutLine[] = "### ACK Timeout ###";

// One wait on a thread of its own. A wait still running when the test
// leaves is stopped, so that a failing test ends.
class AsyncWait {
 public:
  AsyncWait(FmsAckWaiter& waiter, std::function<bool()> wait)
      : mWaiter(waiter), mThread([this, wait] {
          mAccepted.store(wait());
          mDone.store(true);
        }) {}
  ~AsyncWait() {
    mWaiter.Stop();
    mThread.join();
  }
  bool Ends() { return WaitUntil([this] { return mDone.load(); }); }
  bool Running() const { return !mDone.load(); }
  bool Accepted() const { return mAccepted.load(); }

 private:
  FmsAckWaiter& mWaiter;
  std::atomic<bool> mDone{false};
  std::atomic<bool> mAccepted{false};
  std::thread mThread;
};

class FmsAckWaiterTest : public ::testing::Test {
 protected:
  FakeClock clock;
  LogCapture log;
  FmsAckWaiter waiter{clock};
};

// The block's send (or the sender's thread) took the whole limit before the
// wait began: the wait ends on its first look, it does not start a limit
// of its own.
TEST_F(FmsAckWaiterTest, TheLimitCountsFromTheSend) {
  waiter.Arm();
  clock.Advance(kLimit);
  AsyncWait wait(waiter, [&] { return waiter.Wait(kLimit); });
  ASSERT_TRUE(wait.Ends());
  EXPECT_FALSE(wait.Accepted());
  EXPECT_TRUE(log.Contains(kTimeoutLine));
}

TEST_F(FmsAckWaiterTest, BeforeTheLimitTheWaitGoesOn) {
  waiter.Arm();
  clock.Advance(kLimit - milliseconds(1));
  AsyncWait wait(waiter, [&] { return waiter.Wait(kLimit); });
  usleep(300 * 1000);  // nothing must happen
  EXPECT_TRUE(wait.Running());
  EXPECT_FALSE(log.Contains(kTimeoutLine));
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(wait.Ends());
  EXPECT_FALSE(wait.Accepted());
  EXPECT_TRUE(log.Contains(kTimeoutLine));
}

// What the receiver posted around the send, and what the wait makes of it
// once the clock is far past the limit.
TEST_F(FmsAckWaiterTest, WhatCameAroundTheSend) {
  struct Case {
    const char* what;
    std::function<void(FmsAckWaiter&)> before;  // before the send
    std::function<void(FmsAckWaiter&)> after;   // after it
    bool accepted;
    bool timedOut;
  };
  const Case cases[] = {
      {"a positive acknowledgement", {}, [](FmsAckWaiter& w) { w.Post(true, 1); }, true, false},
      {"a refusal", {}, [](FmsAckWaiter& w) { w.Post(true, 0); }, false, false},
      {"a malformed frame", {}, [](FmsAckWaiter& w) { w.Post(false, 1); }, false, true},
      {"an acknowledgement of the block before", [](FmsAckWaiter& w) { w.Post(true, 1); }, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    FmsAckWaiter one(clock);
    if (c.before) c.before(one);
    one.Arm();
    if (c.after) c.after(one);
    clock.Advance(2 * kLimit);
    AsyncWait wait(one, [&] { return one.Wait(kLimit); });
    ASSERT_TRUE(wait.Ends());
    EXPECT_EQ(wait.Accepted(), c.accepted);
    EXPECT_EQ(log.Contains(kTimeoutLine), c.timedOut);
  }
}

// A reply that follows a first one (an answer after the link's ACK) has the
// whole limit from that first one, however late it came within its own.
TEST_F(FmsAckWaiterTest, AFollowingReplyCountsFromTheOneBefore) {
  FmsAckWaiter answer(clock);
  waiter.Arm();
  answer.Arm();
  clock.Advance(seconds(50));
  waiter.Post(true, 1);
  ASSERT_TRUE(waiter.Wait(kLimit));
  clock.Advance(kLimit - milliseconds(1));
  AsyncWait wait(answer, [&] { return answer.WaitUntil(waiter.ReceivedAt() + kLimit); });
  usleep(300 * 1000);  // nothing must happen
  EXPECT_TRUE(wait.Running());
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(wait.Ends());
  EXPECT_FALSE(wait.Accepted());
}

TEST_F(FmsAckWaiterTest, StopEndsAWaitAtOnce) {
  waiter.Arm();
  AsyncWait wait(waiter, [&] { return waiter.Wait(kLimit); });
  waiter.Stop();
  ASSERT_TRUE(wait.Ends());
  EXPECT_FALSE(wait.Accepted());
}

}  // namespace
