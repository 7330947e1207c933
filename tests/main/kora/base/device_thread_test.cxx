#include "main/kora/base/device_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/singleton.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A worker that loops until asked to stop, recording what it saw.
class LoopingThread : public DeviceThread {
 public:
  explicit LoopingThread(const char* name = "camera/looping_worker.cxx") { SetClassname(name); }
  ~LoopingThread() override { StopUntilExit(); }

  void Run() override {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    started = true;
    sched_param param{};
    int policy = 0;
    pthread_getschedparam(pthread_self(), &policy, &param);
    seenPolicy = policy;
    seenPriority = param.sched_priority;
    self = FindByThreadId(static_cast<unsigned long>(pthread_self()));
    while (!IsStopping()) std::this_thread::sleep_for(milliseconds(1));
  }
  int OnInit() override {
    ++initCalls;
    return -1;  // ignored: Run follows all the same
  }
  void OnDeInit() override { ++deinitCalls; }

  std::atomic<pid_t> tid{0};
  std::atomic<bool> started{false};
  std::atomic<int> initCalls{0};
  std::atomic<int> deinitCalls{0};
  std::atomic<int> seenPolicy{-1};
  std::atomic<int> seenPriority{-1};
  std::atomic<DeviceThread*> self{nullptr};
  std::vector<int> payload = std::vector<int>(1024, 7);  // freed before the base destructor
};

// A worker whose Run returns at once.
class OneShotThread : public DeviceThread {
 public:
  ~OneShotThread() override { StopUntilExit(); }
  void Run() override { ran = true; }
  std::atomic<bool> ran{false};
};

// A worker that stops itself from inside Run, then lingers in OnDeInit
// (reading its own members) until released.
class SelfStoppingThread : public DeviceThread {
 public:
  ~SelfStoppingThread() override { StopUntilExit(); }
  void Run() override { result = StopUntilExit(); }
  void OnDeInit() override {
    inDeInit = true;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
    lastWords = GetClassname();
  }
  std::atomic<int> result{-1};
  std::atomic<bool> inDeInit{false};
  std::atomic<bool> release{false};
  std::string lastWords;
};

// A worker that ends itself as the last step of OnDeInit, so that whoever
// polls IsRunning sees the end (and may delete it at once).
class SelfEndingThread : public DeviceThread {
 public:
  void Run() override {}
  void OnDeInit() override {
    DeviceThread::OnDeInit();
    ThreadExit();
    // As if preempted here: the owner deletes the object meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

std::string ThreadComm(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(DeviceThreadTest, RunsNamedThreadAndJoinsOnStop) {
  LoopingThread worker;
  ASSERT_EQ(worker.Start(0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return worker.started.load(); }));
  // The class name's base name, cut by the kernel to 15 characters.
  EXPECT_EQ(ThreadComm(worker.tid), "looping_worker.");
  EXPECT_EQ(worker.GetClassname(), "looping_worker.cxx");
  EXPECT_EQ(worker.self.load(), &worker);
  EXPECT_TRUE(worker.IsRunning());

  EXPECT_EQ(worker.StopUntilExit(), 1);
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_EQ(worker.initCalls, 1);
  EXPECT_EQ(worker.deinitCalls, 1);
  EXPECT_EQ(DeviceThread::FindByThreadId(static_cast<unsigned long>(worker.GetThreadId())), nullptr);
}

TEST(DeviceThreadTest, SecondStartIsRefused) {
  LoopingThread worker;
  ASSERT_EQ(worker.Start(0, 0), 0);
  EXPECT_EQ(worker.Start(0, 0), -1);
  EXPECT_EQ(worker.StopUntilExit(), 1);
}

TEST(DeviceThreadTest, FinishedRunStaysMarkedRunningUntilJoined) {
  OneShotThread worker;
  ASSERT_EQ(worker.Start(0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return worker.ran.load(); }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(worker.IsRunning());
  EXPECT_EQ(worker.Start(0, 0), -1);
  worker.ThreadStop();  // on a thread that already ended: only sets the flag
  EXPECT_TRUE(worker.IsStopping());
  EXPECT_EQ(worker.StopUntilExit(), 1);
  EXPECT_FALSE(worker.IsRunning());
}

TEST(DeviceThreadTest, ThreadExitJoinsWithoutStopFlag) {
  OneShotThread worker;
  ASSERT_EQ(worker.Start(0, 0), 0);
  EXPECT_EQ(worker.ThreadExit(), 0);
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_FALSE(worker.IsStopping());
}

TEST(DeviceThreadTest, StopUntilExitTwiceLogsNotRunning) {
  LoopingThread worker("named_worker");
  ASSERT_EQ(worker.Start(0, 0), 0);
  EXPECT_EQ(worker.StopUntilExit(), 1);
  StdoutCapture console;
  EXPECT_EQ(worker.StopUntilExit(), 0);
  EXPECT_NE(console.Text().find("[[named_worker                       ]] not running..."), std::string::npos)
      << console.Text();
}

TEST(DeviceThreadTest, StopFromInsideRunDetachesAndRunsUntilOnDeInitIsDone) {
  SelfStoppingThread worker;
  ASSERT_EQ(worker.Start(0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return worker.inDeInit.load(); }));
  EXPECT_EQ(worker.result, 1);
  // Its OnDeInit still uses the object: whoever polls the flag must not take
  // it for gone yet.
  EXPECT_TRUE(worker.IsRunning());
  worker.release = true;
  ASSERT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }));
  EXPECT_FALSE(worker.lastWords.empty());
}

TEST(DeviceThreadTest, StoppingASelfDetachedThreadWaitsForItsOnDeInit) {
  auto worker = std::make_unique<SelfStoppingThread>();
  ASSERT_EQ(worker->Start(0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return worker->inDeInit.load(); }));
  // The owner stops it while it lingers: the bounded stop reports it still
  // running, the unbounded one returns only once OnDeInit has returned (a
  // join is not possible: the thread is detached).
  EXPECT_FALSE(worker->StopUntilExitFor(milliseconds(20)));
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(30));
    worker->release = true;
  });
  EXPECT_EQ(worker->StopUntilExit(), 1);
  EXPECT_FALSE(worker->lastWords.empty());
  releaser.join();
  worker.reset();  // under AddressSanitizer: nothing touches it afterwards
}

TEST(DeviceThreadTest, AThreadEndingItselfIsDoneWithItsObject) {
  // The object goes the moment its running flag falls: under
  // AddressSanitizer anything the framework still touched after OnDeInit
  // would be reported.
  for (int i = 0; i < 20; ++i) {
    auto* worker = new SelfEndingThread();
    ASSERT_EQ(worker->Start(0, 0), 0);
    while (worker->IsRunning()) std::this_thread::yield();
    const unsigned long id = static_cast<unsigned long>(worker->GetThreadId());
    delete worker;
    // The detached thread's last step leaves the framework's thread map.
    ASSERT_TRUE(WaitUntil([id] { return DeviceThread::FindByThreadId(id) == nullptr; }));
  }
}

TEST(DeviceThreadTest, DeletingRunningDerivedObjectJoinsBeforeMembersDie) {
  // Under AddressSanitizer a thread still reading `payload` after the
  // derived destructor would be reported.
  for (int i = 0; i < 20; ++i) {
    auto* worker = new LoopingThread();
    ASSERT_EQ(worker->Start(0, 0), 0);
    delete worker;
  }
}

TEST(DeviceThreadTest, ThreadEndingAtOnceNeverLeavesFlagStale) {
  // The running flag is claimed before the thread exists: however fast Run
  // returns, the join afterwards finds it set.
  for (int i = 0; i < 200; ++i) {
    OneShotThread worker;
    ASSERT_EQ(worker.Start(0, 0), 0);
    ASSERT_TRUE(worker.IsRunning());
    ASSERT_EQ(worker.StopUntilExit(), 1);
  }
}

TEST(DeviceThreadTest, StopWhileAnotherThreadStartsItJoinsTheThread) {
  // A back-end's thread starts a helper thread that the back-end's Stop,
  // on another thread, stops: the stop may see the running flag before
  // Start has the thread's id, and must still join that thread.
  for (int i = 0; i < 200; ++i) {
    LoopingThread worker;
    std::thread stopper([&] {
      while (!worker.IsRunning()) std::this_thread::yield();
      EXPECT_EQ(worker.StopUntilExit(), 1);
    });
    ASSERT_EQ(worker.Start(0, 0), 0);
    stopper.join();
    ASSERT_FALSE(worker.IsRunning());
  }
}

// A worker that, once let go, marks itself parked and never leaves Run (as
// a thread held in the signal handler or in a power-off request).
class ParkingThread : public DeviceThread {
 public:
  ~ParkingThread() override { StopUntilExit(); }
  void Run() override {
    while (!letGo) std::this_thread::sleep_for(milliseconds(1));
    ParkCurrent();
    parked = true;
    for (;;) pause();
  }
  std::atomic<bool> letGo{false};
  std::atomic<bool> parked{false};
};

// A worker that ignores the stop flag until released.
class StubbornThread : public DeviceThread {
 public:
  ~StubbornThread() override { StopUntilExit(); }
  void Run() override {
    while (!released) std::this_thread::sleep_for(milliseconds(1));
  }
  std::atomic<bool> released{false};
};

TEST(DeviceThreadTest, ParkedThreadIsDetachedNotWaitedFor) {
  // The objects are left allocated: their threads never end.
  auto* before = new ParkingThread();
  before->letGo = true;
  ASSERT_EQ(before->Start(0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return before->parked.load(); }));
  EXPECT_TRUE(before->IsParked());
  const auto start = steady_clock::now();
  EXPECT_EQ(before->StopUntilExit(), 1);
  EXPECT_FALSE(before->IsRunning());

  // Parked while someone already waits for it.
  auto* during = new ParkingThread();
  ASSERT_EQ(during->Start(0, 0), 0);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    during->StopUntilExit();
    stopped = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(stopped);
  during->letGo = true;
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }));
  stopper.join();
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
}

TEST(DeviceThreadTest, BoundedStopGivesUpAndLaterJoins) {
  StubbornThread worker;
  ASSERT_EQ(worker.Start(0, 0), 0);
  const auto start = steady_clock::now();
  EXPECT_FALSE(worker.StopUntilExitFor(milliseconds(120)));
  EXPECT_GE(steady_clock::now() - start, milliseconds(120));
  EXPECT_TRUE(worker.IsRunning());
  EXPECT_TRUE(worker.IsStopping());
  worker.released = true;
  EXPECT_TRUE(worker.StopUntilExitFor(milliseconds(2000)));
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_TRUE(worker.StopUntilExitFor(milliseconds(1)));  // not running
}

// A worker that stops itself the moment its owner begins to stop it (from
// Run, or as the last step of OnDeInit), after a little busy work that
// shifts which side comes first, and may linger in OnDeInit past one join
// attempt of the owner.
class RacingStopThread : public DeviceThread {
 public:
  enum class SelfStop { kFromRun, kFromOnDeInit };

  RacingStopThread(SelfStop where, std::chrono::microseconds head, milliseconds linger)
      : mWhere(where), mHead(head), mLinger(linger) {}
  ~RacingStopThread() override { StopUntilExit(); }

  void Run() override {
    while (!IsStopping()) sched_yield();
    const auto until = steady_clock::now() + mHead;
    while (steady_clock::now() < until) {
    }
    if (mWhere == SelfStop::kFromRun) StopUntilExit();
  }
  void OnDeInit() override {
    std::this_thread::sleep_for(mLinger);
    deInitDone = true;
    if (mWhere == SelfStop::kFromOnDeInit) ThreadExit();
  }

  std::atomic<bool> deInitDone{false};

 private:
  const SelfStop mWhere;
  const std::chrono::microseconds mHead;
  const milliseconds mLinger;
};

// The process's memory mappings: a thread that is neither joined nor
// detached keeps its stack mapped after it has ended.
size_t MappedRegions() {
  std::ifstream maps("/proc/self/maps");
  size_t count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

TEST(DeviceThreadTest, AnOwnerStoppingAThreadThatStopsItselfEndsItOnce) {
  // Fill the C library's cache of thread stacks first, so that the mappings
  // counted afterwards are only stacks nobody gave back.
  {
    std::vector<std::thread> warmUp;
    for (int i = 0; i < 8; ++i) warmUp.emplace_back([] {});
    for (std::thread& thread : warmUp) thread.join();
  }
  const size_t regionsBefore = MappedRegions();

  using SelfStop = RacingStopThread::SelfStop;
  struct Case {
    SelfStop where;
    milliseconds linger;
    int rounds;
  };
  // Lingering past a join attempt: a stop that lost the race used to leave
  // the thread unjoined and undetached. Not lingering: the two sides meet
  // in every order.
  const Case cases[] = {
      {SelfStop::kFromRun, milliseconds(80), 24},
      {SelfStop::kFromOnDeInit, milliseconds(80), 24},
      {SelfStop::kFromRun, milliseconds(0), 400},
      {SelfStop::kFromOnDeInit, milliseconds(0), 400},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(testing::Message() << "from " << (c.where == SelfStop::kFromRun ? "Run" : "OnDeInit")
                                      << ", linger " << c.linger.count() << " ms, round " << round);
      RacingStopThread worker(c.where, std::chrono::microseconds(round % 4 * 20), c.linger);
      ASSERT_EQ(worker.Start(0, 0), 0);
      ASSERT_EQ(worker.StopUntilExit(), 1);
      // The owner's stop returns only once the thread is done with its object.
      ASSERT_TRUE(worker.deInitDone);
      ASSERT_FALSE(worker.IsRunning());
    }
  }
  // Each of the 48 lingering rounds that left its thread behind kept a
  // stack (two mappings: the stack and its guard).
  EXPECT_LE(MappedRegions(), regionsBefore + 8);
}

TEST(DeviceThreadTest, AThreadStoppedFromRunEndsByItselfAfterItsOwnerGaveUp) {
  SelfStoppingThread worker;
  ASSERT_EQ(worker.Start(0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return worker.inDeInit.load(); }));
  EXPECT_FALSE(worker.StopUntilExitFor(milliseconds(20)));
  // Nobody joins it now: it leaves by itself once OnDeInit has returned.
  worker.release = true;
  EXPECT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }));
  EXPECT_FALSE(worker.lastWords.empty());
}

TEST(DeviceThreadTest, RealTimePolicyClampsPriority) {
  struct Case {
    int policy;
    int priority;
    int expected;
  };
  for (const Case& c : {Case{SCHED_FIFO, 150, 99}, Case{SCHED_RR, 0, 1}, Case{SCHED_FIFO, 42, 42}}) {
    LoopingThread worker;
    const int result = worker.Start(c.policy, c.priority);
    if (result == EPERM) GTEST_SKIP() << "real-time scheduling not permitted here";
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(WaitUntil([&] { return worker.started.load(); }));
    EXPECT_EQ(worker.seenPolicy, c.policy);
    EXPECT_EQ(worker.seenPriority, c.expected);
    worker.StopUntilExit();
  }
}

TEST(DeviceThreadTest, SleepsForTheAskedTime) {
  struct Case {
    std::function<void()> sleep;
    milliseconds least;
    milliseconds most;
  };
  const Case cases[] = {
      {[] { DeviceThread::Sleep(1500); }, milliseconds(1500), milliseconds(1800)},
      {[] { DeviceThread::NanoSleep(0, 0); }, milliseconds(999), milliseconds(1300)},
      {[] { DeviceThread::USleep(20000); }, milliseconds(20), milliseconds(300)},
  };
  for (const Case& c : cases) {
    const auto start = steady_clock::now();
    c.sleep();
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, c.least);
    EXPECT_LE(took, c.most);
  }
}

struct Counted {
  Counted() { ++constructed; }
  static std::atomic<int> constructed;
};
std::atomic<int> Counted::constructed{0};

TEST(SingletonTest, ConcurrentFirstCallsBuildOneObject) {
  Counted::constructed = 0;  // counted afresh when the test is repeated
  std::vector<std::thread> threads;
  std::set<Counted*> seen;
  std::mutex seenMutex;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Counted* object = Singleton<Counted>::Instance();
      std::lock_guard<std::mutex> lock(seenMutex);
      seen.insert(object);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(Counted::constructed, 1);

  Singleton<Counted>::Destroy();
  EXPECT_EQ(Singleton<Counted>::Peek(), nullptr);
  EXPECT_NE(Singleton<Counted>::Instance(), nullptr);
  EXPECT_EQ(Counted::constructed, 2);
  Singleton<Counted>::Destroy();

  // A test's own object becomes the instance only while there is none.
  Counted* adopted = new Counted();
  EXPECT_TRUE(Singleton<Counted>::Adopt(adopted));
  EXPECT_EQ(Singleton<Counted>::Instance(), adopted);
  Counted other;
  EXPECT_FALSE(Singleton<Counted>::Adopt(&other));
  EXPECT_EQ(Singleton<Counted>::Peek(), adopted);
  Singleton<Counted>::Destroy();
  EXPECT_EQ(Singleton<Counted>::Peek(), nullptr);
}

TEST(C11MutexTest, NamedTimedRecursiveMutex) {
  C11Mutex<std::recursive_timed_mutex> mutex("ConfManager");
  EXPECT_EQ(mutex.GetName(), "ConfManager");
  ASSERT_TRUE(mutex.try_lock_for(milliseconds(10)));
  ASSERT_TRUE(mutex.try_lock_for(milliseconds(10)));  // recursive
  std::thread other([&] { EXPECT_FALSE(mutex.try_lock_for(milliseconds(20))); });
  other.join();
  mutex.unlock();
  mutex.unlock();
}

}  // namespace
