// Looper threads, driven through a test subclass. The registry and the
// once-flags live for the whole process, so every scenario runs in a child
// process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/lthread.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_host_file.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_bound.h"
#include "tests/support/wait_until.h"

namespace {

using android::sp;
using android::String16;
using android::vexar::LThread;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A looper thread that records, under one mutex, each message it handles, each descriptor event
// and each poll time-out, and signals a condition variable so that a test can block until a count
// is reached instead of sleeping.
class TestThread : public LThread {
 public:
  // One handled message: its code, the kernel id of the thread that ran the handler (checked
  // against getTid), and the steady-clock time when handling began, used to measure delays.
  struct Handled {
    int what;
    int tid;
    Clock::time_point when;
  };

  void onMessage(int what) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandled.push_back(Handled{what, static_cast<int>(gettid()), Clock::now()});
    // A message coded kSendToSelf makes the handler send kSentBySelf to its own thread, so the
    // expected order is 100, then 101.
    if (what == kSendToSelf) {
      // The mutex is released around SendMessage because std::mutex is not recursive: a handler
      // re-entered on this thread, or a reader on another, would otherwise block on it. It is
      // locked again before the lock_guard unlocks it at the end of scope, which requires it to be
      // held.
      mMutex.unlock();
      SendMessage(this, kSentBySelf);
      mMutex.lock();
      // Set only once SendMessage has come back, which shows that a send to its own thread did not
      // wait for a handler this busy thread cannot run yet.
      mSelfSendReturned = true;
    }
    mChanged.notify_all();
  }

  // Time-outs are only counted, with no notify: tests poll timeOuts() instead.
  void onTimeOut() override {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mTimeOuts;
  }

  void onEvent(int fd, int events, void* data) override {
    // Reads the one byte the test wrote and records 0 if the read fails, so the entry is, for
    // example, "k input self" for byte 'k', EVENT_INPUT and data equal to this object.
    char byte = 0;
    if (read(fd, &byte, 1) != 1) byte = 0;
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(std::string(1, byte) + (events == android::Looper::EVENT_INPUT ? " input" : " other") +
                      (data == this ? " self" : " other"));
    mChanged.notify_all();
  }

  // Sets the base's poll time-out. The periodic test calls it before run, so that the looper's
  // waits end about every 50 ms.
  void SetPollTimeout(int ms) { mPollTimeout = ms; }

  bool WaitHandled(size_t count, milliseconds bound) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate covers notifications sent before the wait began and spurious wake-ups. The
    // call returns false only if the count is still short when the bound runs out.
    return mChanged.wait_for(lock, bound, [&] { return mHandled.size() >= count; });
  }
  bool WaitEvents(size_t count, milliseconds bound) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, bound, [&] { return mEvents.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the looper thread
  // keeps appending.
  std::vector<Handled> handled() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHandled;
  }
  std::vector<int> whats() {
    std::vector<int> result;
    for (const auto& h : handled()) result.push_back(h.what);
    return result;
  }
  int timeOuts() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTimeOuts;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
  }
  bool selfSendReturned() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSelfSendReturned;
  }

  static constexpr int kSendToSelf = 100;
  static constexpr int kSentBySelf = 101;

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Handled> mHandled;
  std::vector<std::string> mEvents;
  int mTimeOuts = 0;
  bool mSelfSendReturned = false;
};

// Starts a test thread under `name` and waits until its looper exists.
sp<TestThread> Started(const char* name) {
  // Held by sp, the reference-counted pointer that LThread's framework uses.
  sp<TestThread> thread = new TestThread();
  EXPECT_EQ(thread->run(name, android::PRIORITY_DEFAULT, 0), android::NO_ERROR);
  // Polls every millisecond until the looper exists, because messages sent before then are
  // refused, as MessagesBeforeTheLooperExistAreRefused shows.
  EXPECT_TRUE(WaitUntil([&] { return !thread->LooperEmpty(); }, WaitBound(), milliseconds(1)));
  return thread;
}

// Runs a scenario in a child process; a scenario that hangs fails.
void InChild(const std::function<void()>& scenario, milliseconds bound = milliseconds(20000)) {
  // An empty optional means the child outlived the bound. Otherwise the value is the child's
  // status, which must be 0.
  const auto status = RunInChild(scenario, bound);
  ASSERT_TRUE(status.has_value()) << "the scenario did not end within " << bound.count() << " ms";
  EXPECT_EQ(*status, 0);
}

// No assertions: the test passes if each call with a null target returns without crashing the
// process.
TEST(LThreadTest, NullTargetsDoNothing) {
  LThread::PostMessage(nullptr, 1, 0);
  LThread::PostMessage(nullptr, 1, 1000);
  LThread::SendMessage(nullptr, 1);
}

TEST(LThreadTest, DelaysOfZeroAndMinusOneDeliverAtOnceAndNanosecondDelaysWait) {
  InChild([] {
    sp<TestThread> thread = Started("delays");
    const auto posted = Clock::now();
    // The delayed message goes first and the two others overtake it: "at
    // once" shown by the looper's own order, not by the host's clock, which
    // a loaded machine stretches.
    LThread::PostMessage(thread.get(), 3, 2000000000LL);
    LThread::PostMessage(thread.get(), 1, 0);
    LThread::PostMessage(thread.get(), 2, -1);
    ASSERT_TRUE(thread->WaitHandled(3, WaitBound()));
    const auto handled = thread->handled();
    EXPECT_EQ(thread->whats(), (std::vector<int>{1, 2, 3}));
    // handled[2] is message 3, given the order checked on the line above, so this confirms that
    // the nanosecond delay really waited 2 s.
    EXPECT_GE(handled[2].when - posted, milliseconds(2000));
  });
}

TEST(LThreadTest, DelayedPostsAreHandledInDueTimeOrder) {
  InChild([] {
    sp<TestThread> thread = Started("order");
    // Due 1.5 s, 0.5 s and 1 s after their posts: only a stall of half a
    // second between the first post and the last could change their due
    // order (10 ms steps did on a loaded machine).
    const auto posting = Clock::now();
    LThread::PostMessage(thread.get(), 30, 1500000000LL);
    LThread::PostMessage(thread.get(), 10, 500000000LL);
    LThread::PostMessage(thread.get(), 20, 1000000000LL);
    // Printed on failure, so that a slow posting loop can explain a wrong order.
    const auto posted = Clock::now() - posting;
    ASSERT_TRUE(thread->WaitHandled(3, WaitBound()));
    EXPECT_EQ(thread->whats(), (std::vector<int>{10, 20, 30}))
        << "posted in " << std::chrono::duration_cast<milliseconds>(posted).count() << " ms";
  });
}

TEST(LThreadTest, SendMessageReturnsAfterTheTargetThreadHandledIt) {
  InChild([] {
    sp<TestThread> thread = Started("send");
    LThread::SendMessage(thread.get(), 7);
    // Read at once, with no wait: SendMessage must already have had the handler run.
    const auto handled = thread->handled();
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].what, 7);
    // Run on the looper's own thread, never on the caller's.
    EXPECT_EQ(handled[0].tid, thread->getTid());
    EXPECT_NE(handled[0].tid, static_cast<int>(gettid()));
  });
}

TEST(LThreadTest, MessagesBeforeTheLooperExistAreRefused) {
  InChild([] {
    sp<TestThread> thread = new TestThread();
    EXPECT_TRUE(thread->LooperEmpty());
    StdoutCapture output;
    sp<LThread::MHandler> handler = new LThread::MHandler(thread.get());
    // With no looper, each call prints "Message No Memory Looper" with no newline, which is why
    // the expected text is three copies run together.
    EXPECT_EQ(thread->postMessage(handler, 1, 0), android::NO_MEMORY);
    LThread::PostMessage(thread.get(), 2, 0);
    LThread::SendMessage(thread.get(), 3);  // returns at once
    EXPECT_EQ(output.Text(), "Message No Memory LooperMessage No Memory LooperMessage No Memory Looper");
  });
}

TEST(LThreadTest, SendMessageRacingAStartingThreadNeverHangs) {
  InChild([] {
    StdoutCapture output;  // the refusals
    int refused = 0;
    for (int round = 0; round < 200; ++round) {
      sp<TestThread> thread = new TestThread();
      std::thread starter([&] { thread->run("race", android::PRIORITY_DEFAULT, 0); });
      // Shift the send across the thread's start-up from round to round.
      std::this_thread::sleep_for(std::chrono::microseconds((round % 20) * 25));
      LThread::SendMessage(thread.get(), round);
      starter.join();
      // Either refused (no looper yet) or handled before SendMessage returned.
      const auto whats = thread->whats();
      EXPECT_TRUE(whats.empty() || whats == std::vector<int>{round}) << round;
      if (whats.empty()) ++refused;
      thread->requestExit();
      while (thread->LooperEmpty()) std::this_thread::sleep_for(milliseconds(1));
      thread->getLooper()->wake();
      thread->join();
    }
    // Reported, not asserted, since the split between refused and handled depends on timing.
    std::fprintf(stderr, "%d of 200 sends refused\n", refused);
  }, milliseconds(60000));
}

TEST(LThreadTest, SendMessageToAThreadThatEndedReturns) {
  InChild([] {
    LogCapture log;
    sp<TestThread> thread = Started("ended");
    thread->requestExit();
    thread->getLooper()->wake();
    thread->join();
    const auto sent = Clock::now();
    LThread::SendMessage(thread.get(), 9);  // queued on a looper nobody polls
    // A send to a looper that nobody polls must give up, not block forever.
    EXPECT_LT(Clock::now() - sent, milliseconds(2000));
    EXPECT_TRUE(thread->whats().empty());
    EXPECT_TRUE(log.Contains("SendMessage 9 to ended: the thread has ended")) << log.Text();
  });
}

// A looper thread whose every poll fails.
class FailingPollThread : public LThread {
 public:
  // Each call counts itself and reports a failed poll, so the loop's only way to avoid spinning is
  // its own pacing.
  int Idle() override {
    ++mPolls;
    return android::Looper::POLL_ERROR;
  }
  int polls() const { return mPolls.load(); }

 private:
  std::atomic<int> mPolls{0};
};

TEST(LThreadTest, AFailingPollIsSaidOnceAndRetriedAtAPace) {
  InChild([] {
    LogCapture log;
    sp<FailingPollThread> thread = new FailingPollThread();
    ASSERT_EQ(thread->run("failing", android::PRIORITY_DEFAULT, 0), android::NO_ERROR);
    // Retried: a second poll comes, however late a loaded machine runs it.
    const bool retried = WaitUntil([&] { return thread->polls() >= 2; });
    // At a pace: each retry sleeps its 10 ms first, so a span holds at most
    // one poll a 10 ms of it, not the millions of a spinning loop.
    const auto spanStart = Clock::now();
    const int pollsBefore = thread->polls();
    std::this_thread::sleep_for(milliseconds(300));
    const int pollsInSpan = thread->polls() - pollsBefore;
    const auto span = Clock::now() - spanStart;
    // Stopped and joined before the assertions, so that an assertion returning early still leaves
    // no thread polling.
    thread->requestExit();
    thread->join();
    ASSERT_TRUE(retried) << thread->polls() << " polls";
    // For example, a 300 ms span allows at most 31 polls.
    EXPECT_LE(pollsInSpan, span / milliseconds(10) + 1)
        << "in " << std::chrono::duration_cast<milliseconds>(span).count() << " ms";
    const std::string text = log.Text();
    const std::string line = "failing: the looper's poll failed";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // A second search starting one past the first hit must fail: the failure is logged exactly
    // once, not once per retry.
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
  });
}

TEST(LThreadTest, SendMessageToItsOwnThreadPostsWithoutWaiting) {
  InChild([] {
    LogCapture log;
    sp<TestThread> thread = Started("self");
    LThread::PostMessage(thread.get(), TestThread::kSendToSelf, 0);
    ASSERT_TRUE(thread->WaitHandled(2, WaitBound()));
    EXPECT_TRUE(thread->selfSendReturned());
    EXPECT_EQ(thread->whats(), (std::vector<int>{TestThread::kSendToSelf, TestThread::kSentBySelf}));
    EXPECT_TRUE(log.Contains("SendMessage 101 to its own thread self")) << log.Text();
  });
}

TEST(LThreadTest, StopBroadcastsActOncePerProcessEach) {
  InChild([] {
    sp<TestThread> a = Started("A");
    sp<TestThread> b = Started("B");
    // The second argument is left out: thread a gets nothing, while b has handled 5 by the time
    // the send returns.
    LThread::BroadcastSendMessage(5, a.get());
    EXPECT_EQ(a->whats(), std::vector<int>{});
    EXPECT_EQ(b->whats(), std::vector<int>{5});

    // Two stop broadcasts, but each thread handles kStopMessage only once.
    LThread::BroadcastSendMessage(LThread::kStopMessage, nullptr);
    LThread::BroadcastSendMessage(LThread::kStopMessage, nullptr);
    EXPECT_EQ(a->whats(), std::vector<int>{LThread::kStopMessage});
    EXPECT_EQ(b->whats(), (std::vector<int>{5, LThread::kStopMessage}));

    StdoutCapture output;
    LThread::BroadcastPostMessage(LThread::kStopMessage);
    LThread::BroadcastPostMessage(LThread::kStopMessage);
    ASSERT_TRUE(a->WaitHandled(2, WaitBound()));
    ASSERT_TRUE(b->WaitHandled(3, WaitBound()));
    // Gives any duplicate delivery time to arrive before the sizes are checked.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(a->whats().size(), 2u);
    EXPECT_EQ(b->whats().size(), 3u);
    char expected[256];
    std::snprintf(expected, sizeof(expected), "Getting LThread A for %p\nGetting LThread B for %p\n",
                  static_cast<void*>(a.get()), static_cast<void*>(b.get()));
    // Across both post broadcasts, exactly one "Getting" line is printed per thread, with its
    // address.
    EXPECT_EQ(output.Text(), expected);
  });
}

TEST(LThreadTest, RegistryKeepsTheLastThreadOfAName) {
  InChild([] {
    sp<TestThread> first = Started("X");
    sp<TestThread> second = Started("X");
    // The second run under "X" replaced the first in the registry, and an unknown name yields
    // null.
    EXPECT_EQ(LThread::getLThreadObject(String16("X")).get(), second.get());
    EXPECT_EQ(LThread::getLThreadObject(String16("Y")).get(), nullptr);
    EXPECT_EQ(std::string(second->getName().string()), "X");

    StdoutCapture output;
    LThread::showThreads();
    char expected[128];
    // One line only, for X's latest thread: the name is left-aligned in 16 columns and followed by
    // its tid.
    std::snprintf(expected, sizeof(expected), "Name : %-16s ID : %u\n", "X", static_cast<unsigned>(second->getTid()));
    EXPECT_EQ(output.Text(), expected);
  });
}

TEST(LThreadTest, TimeOutsFollowThePollTimeout) {
  InChild([] {
    sp<TestThread> periodic = new TestThread();
    periodic->SetPollTimeout(50);
    ASSERT_EQ(periodic->run("periodic", android::PRIORITY_DEFAULT, 0), android::NO_ERROR);
    sp<TestThread> idle = Started("idle");
    // Time-outs come, however late a loaded machine runs the thread, and at
    // most one a 50 ms of a measured span; the thread without a poll time-out
    // has none.
    EXPECT_TRUE(WaitUntil([&] { return periodic->timeOuts() >= 3; })) << periodic->timeOuts();
    const auto spanStart = Clock::now();
    const int before = periodic->timeOuts();
    std::this_thread::sleep_for(milliseconds(400));
    const int inSpan = periodic->timeOuts() - before;
    const auto span = Clock::now() - spanStart;
    // For example, a 400 ms span allows at most 9 time-outs.
    EXPECT_LE(inSpan, span / milliseconds(50) + 1)
        << "in " << std::chrono::duration_cast<milliseconds>(span).count() << " ms";
    EXPECT_EQ(idle->timeOuts(), 0);
  });
}

TEST(LThreadTest, ReadableDescriptorReachesOnEvent) {
  InChild([] {
    sp<TestThread> thread = Started("events");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Identifier 0 with LThread::eventReceiver as callback and the thread as data. A return of 1
    // means the descriptor was added.
    ASSERT_EQ(thread->getLooper()->addFd(fds[0], 0, android::Looper::EVENT_INPUT, LThread::eventReceiver,
                                         thread.get()),
              1);
    ASSERT_EQ(write(fds[1], "k", 1), 1);
    ASSERT_TRUE(thread->WaitEvents(1, WaitBound()));
    EXPECT_EQ(thread->events(), std::vector<std::string>{"k input self"});
  });
}

// Run through ChildProcess with stderr sent to a file, because liblog's output is checked there,
// both while the child runs and after it ends.
TEST(LThreadTest, UnknownPollResultIsLoggedThroughLiblog) {
  TestRoot root;
  const std::string errors = root.Path("/tmp/stderr");
  ChildProcess child;
  child.SetStderr(errors);
  ASSERT_TRUE(child.Start([&errors] {
    sp<TestThread> thread = Started("unknown");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A descriptor without callback: pollOnce reports its identifier.
    ASSERT_EQ(thread->getLooper()->addFd(fds[0], 7, android::Looper::EVENT_INPUT, nullptr, nullptr), 1);
    ASSERT_EQ(write(fds[1], "k", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return ReadHostFile(errors).find("unknown status 7") != std::string::npos; }));
    // The byte is never read and the descriptor stays readable, so it is removed before the
    // thread's message handling is checked.
    thread->getLooper()->removeFd(fds[0]);
    // The thread keeps serving messages.
    LThread::SendMessage(thread.get(), 1);
    EXPECT_EQ(thread->whats(), std::vector<int>{1});
  }));
  const auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(root.ReadFile("/tmp/stderr").find("Looper::pollOnce() returned unknown status 7"), std::string::npos);
}

TEST(LThreadTest, RunWithoutANamePrintsTheBannerAndStartsNothing) {
  InChild([] {
    sp<TestThread> thread = new TestThread();
    StdoutCapture output;
    const auto start = Clock::now();
    // Without a name, run prints the banner and returns -22 after at least 5 s, and no looper is
    // made.
    EXPECT_EQ(thread->run(nullptr, android::PRIORITY_DEFAULT, 0), -22);
    EXPECT_GE(Clock::now() - start, milliseconds(5000));
    EXPECT_TRUE(thread->LooperEmpty());
    EXPECT_EQ(output.Text(),
              "*==========================================*\n"
              "*                                          *\n"
              "*  LThread::run()                          *\n"
              "* need thread name !!!!!!!!!!!!!!!!!       *\n"
              "*                                          *\n"
              "*==========================================*\n");
  });
}

TEST(LThreadTest, ProcessWideModes) {
  InChild([] {
    // Defaults are factory mode off and serial mode on. The setters change process-wide state,
    // which is why the test runs in its own child.
    EXPECT_EQ(LThread::getFactoryMode(), android::vexar::FACTORY_MODE_OFF);
    EXPECT_EQ(LThread::getSerialMode(), android::vexar::SERIAL_MODE_ON);
    LThread::setFactoryMode(android::vexar::FACTORY_MODE_ON);
    LThread::setSerialMode(android::vexar::SERIAL_MODE_OFF);
    EXPECT_EQ(LThread::getFactoryMode(), android::vexar::FACTORY_MODE_ON);
    EXPECT_EQ(LThread::getSerialMode(), android::vexar::SERIAL_MODE_OFF);
  });
}

}  // namespace
