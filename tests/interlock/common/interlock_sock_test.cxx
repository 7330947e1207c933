// The interlock socket and thread base on a real network: the test runs in
// network namespaces of its own, with loopback and a veth pair whose end
// "eth0" has an address.
#include "interlock/common/interlock_sock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "interlock/common/interlock_frame.h"
#include "interlock/common/interlock_frame_assembler.h"
#include "interlock/common/interlock_thread.h"
#include "tests/interlock/common/interlock_test_frames.h"
#include "tests/support/wait_until.h"

namespace {

// Every test here binds this one port in turn, so each server must be gone before the next test
// binds it again.
constexpr int kPort = 38813;

// eth0 (192.168.77.2/24) and its peer; this process's namespaces only.
class InterlockSockTest : public ::testing::Test {
 protected:
  // Runs once per suite; eth0 is created only when `ip link show` fails, so a second run in the
  // same namespace does not trip over an existing link.
  static void SetUpTestSuite() {
    ASSERT_EQ(std::system("ip link show eth0 >/dev/null 2>&1 || ("
                          "ip link add eth0 type veth peer name lan-eth0 && "
                          "ip addr add 192.168.77.2/24 dev eth0 && "
                          "ip link set lan-eth0 up && ip link set eth0 up)"),
              0);
  }
};

// One client connection that sends `bytes` in `parts` pieces.
void SendInParts(const std::vector<uint8_t>& bytes, size_t parts) {
  InterlockSock client;
  ASSERT_EQ(client.Connect("127.0.0.1", kPort, 5000), 1);
  // The step rounds up, so pieces may be fewer than asked: an 819-byte frame in 50 parts gets step
  // 17 and 49 sends (48 of 17 bytes, then 3).
  const size_t step = (bytes.size() + parts - 1) / parts;
  for (size_t from = 0; from < bytes.size(); from += step) {
    const size_t size = std::min(step, bytes.size() - from);
    // An ASSERT in a void helper returns from it, ending the client thread early rather than the
    // test.
    ASSERT_EQ(client.SendData(bytes.data() + from, static_cast<int>(size)), static_cast<int>(size));
    // Each piece its own segment.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(InterlockSockTest, AFrameSplitOverSegmentsIsPutTogether) {
  InterlockSock server;
  ASSERT_EQ(server.Bind(kPort), 1);
  // 19 header bytes, 796 body bytes and the 4-byte end mark: 819 bytes.
  const std::vector<uint8_t> frame = TestFrame(interlock::kWriteConf, std::vector<uint8_t>(796, 0x5A));
  for (size_t parts : {1u, 3u, 50u}) {
    // The client thread starts before Accept; since it connects to the already bound port, the
    // order does not race.
    std::thread client(SendInParts, frame, parts);
    InterlockSock accepted;
    ASSERT_EQ(accepted.Accept(server.GetSock()), 1);
    EXPECT_TRUE(accepted.PeerIsLoopback());
    InterlockFrameAssembler assembler;
    EXPECT_EQ(assembler.ReceiveFrom(accepted), InterlockFrameAssembler::State::kComplete);
    EXPECT_EQ(assembler.bytes(), frame);
    // The join comes after the checks, when the client has sent everything; each loop round needs
    // its own connection.
    client.join();
  }
}

TEST_F(InterlockSockTest, APeerThatClosesEarlyLeavesTheFrameIncomplete) {
  InterlockSock server;
  ASSERT_EQ(server.Bind(kPort), 1);
  const std::vector<uint8_t> frame = TestFrame(interlock::kLogin, std::vector<uint8_t>(32, 0));
  // Ten bytes stop inside the 19-byte header, so not even Length has arrived when the peer closes.
  std::thread client(SendInParts, std::vector<uint8_t>(frame.begin(), frame.begin() + 10), 1);
  InterlockSock accepted;
  ASSERT_EQ(accepted.Accept(server.GetSock()), 1);
  InterlockFrameAssembler assembler;
  // ReceiveFrom returns on the peer's close with whatever it has, here kIncomplete with all 10
  // bytes counted.
  EXPECT_EQ(assembler.ReceiveFrom(accepted), InterlockFrameAssembler::State::kIncomplete);
  EXPECT_EQ(assembler.received(), 10u);
  client.join();
}

TEST_F(InterlockSockTest, BigSendsArriveWhole) {
  InterlockSock server;
  ASSERT_EQ(server.Bind(kPort), 1);
  // 849920 bytes in a single SendData call; the reader thread must drain concurrently or the
  // sender could stall on full buffers.
  std::vector<uint8_t> message(830 * 1024);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> received;
  std::thread reader([&] {
    InterlockSock accepted;
    ASSERT_EQ(accepted.Accept(server.GetSock()), 1);
    std::vector<uint8_t> chunk(interlock::kChunkSize);
    int count;
    // The loop ends only when ReadData returns zero or less, which the client's scope ending below
    // brings about.
    while ((count = accepted.ReadData(chunk.data(), static_cast<int>(chunk.size()))) > 0) {
      received.insert(received.end(), chunk.begin(), chunk.begin() + count);
    }
  });
  {
    InterlockSock client;
    // Connecting by name also exercises name resolution, unlike the numeric host used elsewhere.
    ASSERT_EQ(client.Connect("localhost", kPort, 5000), 1);
    EXPECT_EQ(client.SendData(message.data(), static_cast<int>(message.size())), static_cast<int>(message.size()));
  }
  reader.join();
  EXPECT_EQ(received, message);
}

TEST_F(InterlockSockTest, ConnectFailures) {
  const struct {
    const char* host;
    int port;
  } kCases[] = {
      {"127.0.0.1", kPort + 1},           // nothing listens
      {"192.168.77.50", kPort},           // nobody answers on the LAN
      {"no-such-host.invalid", kPort},    // no address
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    InterlockSock client;
    // The 300 ms limit bounds the LAN case, where no reply ever comes; the others fail at once.
    EXPECT_EQ(client.Connect(c.host, c.port, 300), 0);
    client.Close();
  }
}

TEST_F(InterlockSockTest, AcceptWithABoundReturnsWhenNobodyCame) {
  InterlockSock server;
  ASSERT_EQ(server.Bind(kPort), 1);
  InterlockSock accepted;
  // With a 50 ms bound and no client, Accept gives 0 and leaves the socket unset at -1.
  EXPECT_EQ(accepted.Accept(server.GetSock(), 50), 0);
  EXPECT_EQ(accepted.GetSock(), -1);
  // The port is taken; a second listener fails and holds nothing.
  InterlockSock second;
  EXPECT_EQ(second.Bind(kPort), 0);
  EXPECT_EQ(second.GetSock(), -1);
  // Close reports true only when there was something to close; a second call finds nothing.
  EXPECT_TRUE(server.Close());
  EXPECT_FALSE(server.Close());
}

TEST_F(InterlockSockTest, InterfaceQueries) {
  EXPECT_EQ(InterlockSock::InterfaceInfo("eth0", IF_LINK), InterlockSock::kLinkUp);
  EXPECT_EQ(InterlockSock::InterfaceInfo("eth0", IF_ADDRESS), 0xC0A84D02u);
  EXPECT_EQ(InterlockSock::InterfaceInfo("eth0", IF_NETMASK), 0xFFFFFF00u);
  EXPECT_EQ(InterlockSock::InterfaceInfo("no-such-if", IF_ADDRESS), 0u);
  ASSERT_EQ(std::system("ip link set eth0 down"), 0);
  EXPECT_EQ(InterlockSock::InterfaceInfo("eth0", IF_LINK), 0u);
  // The link is brought back up because later tests in this namespace need eth0 running.
  ASSERT_EQ(std::system("ip link set eth0 up"), 0);
}

TEST_F(InterlockSockTest, NextIpWalksEth0sSubnet) {
  char io[16] = "";
  // From an empty string the walk starts at the subnet's first host, .1, and returns 1.
  EXPECT_EQ(InterlockSock::getNextIP(io, sizeof(io)), 1);
  EXPECT_STREQ(io, "192.168.77.1");
  // The next one is eth0's own address.
  EXPECT_EQ(InterlockSock::getNextIP(io, sizeof(io)), 0);
  EXPECT_STREQ(io, "192.168.77.2");
}

TEST(InterlockNextIpTest, TheWalk) {
  const uint32_t own = 0xC0A80A05;  // 192.168.10.5
  const struct {
    uint32_t own;
    uint32_t mask;
    const char* start;
    const char* next;
    int result;
  } kCases[] = {
      {own, 0xFFFFFF00, "", "192.168.10.1", 1},
      {own, 0xFFFFFF00, "192.168.10.1", "192.168.10.2", 1},
      {own, 0xFFFFFF00, "192.168.10.4", "192.168.10.5", 0},  // the own address
      {own, 0xFFFFFF00, "192.168.10.252", "192.168.10.253", 1},
      {own, 0xFFFFFF00, "192.168.10.253", "192.168.10.254", 0},  // net + 256 - 2 ends the walk
      {0x00000005, 0xFFFFFF00, "", "0.0.0.1", 0},            // no network
      {own, 0xFFFFFF00, "255.255.255.255", "0.0.0.0", 0},    // wraps
      {own, 0x00000000, "10.0.0.1", "10.0.0.2", 0},          // a /0 mask: net 0
      {own, 0xFFFFFF00, "not an address", "0.0.0.0", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.start);
    char io[16];
    std::snprintf(io, sizeof(io), "%s", c.start);
    EXPECT_EQ(InterlockSock::NextIPIn(c.own, c.mask, io, sizeof(io)), c.result);
    EXPECT_STREQ(io, c.next);
  }
}

TEST(InterlockByteOrderTest, SixtyFourBitSwaps) {
  const uint64_t value = 0x0102030405060708ULL;
  const uint64_t wire = InterlockSock::htonll(value);
  uint8_t bytes[8];
  std::memcpy(bytes, &wire, sizeof(bytes));
  // The most significant byte comes first in memory whatever the host's order, and ntohll undoes
  // it.
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[7], 0x08);
  EXPECT_EQ(InterlockSock::ntohll(wire), value);
}

// --- The thread base ---

class CountingThread : public InterlockThread {
 public:
  // Stopping in the derived destructor ends Run before this object's members go, even when an
  // ASSERT leaves the test early.
  ~CountingThread() override { StopUntilExit(); }
  void Run() override {
    // Checks that the registry maps the running thread's id back to this object.
    mSelf = GetThread(static_cast<unsigned long>(pthread_self()));
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    mPolicy = policy;
    mPriority = param.sched_priority;
    // Set last, so a reader that sees it true also sees the fields stored before it.
    mStarted = true;
    while (!IsStopping()) Sleep(5);
  }
  std::atomic<bool> mStarted{false};
  std::atomic<InterlockThread*> mSelf{nullptr};
  std::atomic<int> mPolicy{-1};
  std::atomic<int> mPriority{-1};
};

TEST(InterlockThreadTest, StartRunStop) {
  CountingThread thread;
  ASSERT_EQ(thread.Start(0, 0), 0);
  // A second Start while the thread runs is refused with -1.
  EXPECT_EQ(thread.Start(0, 0), -1);
  ASSERT_TRUE(WaitUntil([&] { return thread.mStarted.load(); }));
  EXPECT_EQ(thread.mSelf.load(), &thread);
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_EQ(thread.StopUntilExit(), 1);
  EXPECT_FALSE(thread.IsRunning());
  // Nothing is left to stop, so 0; afterwards the registry no longer knows the id.
  EXPECT_EQ(thread.StopUntilExit(), 0);
  EXPECT_EQ(InterlockThread::GetThread(static_cast<unsigned long>(thread.GetThreadID())), nullptr);
}

TEST(InterlockThreadTest, PriorityIsClampedForAPolicy) {
  // SCHED_FIFO allows priorities 1 to 99 on Linux, so 0 is raised to 1 and 150 lowered to 99.
  for (const auto& c : {std::pair<int, int>{0, 1}, {150, 99}}) {
    CountingThread thread;
    const int result = thread.Start(SCHED_FIFO, c.first);
    // Start returns the error number; without permission for real-time scheduling it is EPERM.
    if (result == EPERM) GTEST_SKIP() << "no real-time scheduling here";
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(WaitUntil([&] { return thread.mStarted.load(); }));
    EXPECT_EQ(thread.mPolicy.load(), SCHED_FIFO);
    EXPECT_EQ(thread.mPriority.load(), c.second);
  }
}

class SelfStoppingThread : public InterlockThread {
 public:
  ~SelfStoppingThread() override { StopUntilExit(); }
  void Run() override {
    // A thread cannot join itself, so stopping from inside Run has to detach instead, and still
    // reports 1.
    mResult = StopUntilExit();
    mDone = true;
  }
  std::atomic<int> mResult{-1};
  std::atomic<bool> mDone{false};
};

TEST(InterlockThreadTest, StoppingFromTheThreadItselfDetaches) {
  auto thread = std::make_unique<SelfStoppingThread>();
  ASSERT_EQ(thread->Start(0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return thread->mDone.load(); }));
  EXPECT_EQ(thread->mResult.load(), 1);
  EXPECT_FALSE(thread->IsRunning());
  // Let the detached thread leave its frame before the object goes.
  ASSERT_TRUE(WaitUntil([&] {
    return InterlockThread::GetThread(static_cast<unsigned long>(thread->GetThreadID())) == nullptr;
  }));
}

TEST(InterlockThreadTest, Sleeps) {
  EXPECT_EQ(InterlockThread::Sleep(1), 0);
  EXPECT_EQ(InterlockThread::USleep(100), 0);
  EXPECT_EQ(InterlockThread::NanoSleep(0, 1000), 0);
  EXPECT_EQ(InterlockThread::SelectSleep(0, 100), 0);
  const int mode = InterlockThread::GetThreadMode();
  EXPECT_TRUE(mode == PTHREAD_SCOPE_SYSTEM || mode == PTHREAD_SCOPE_PROCESS);
}

}  // namespace
