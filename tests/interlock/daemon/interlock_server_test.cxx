// The daemon's server and relay on real sockets: a client speaking raw bytes
// to 127.0.0.1:38814, the daemon's server and handlers in this process, and
// the scripted stand-in for kora7's legacy server on 127.0.0.1:38813. The
// test runs in network namespaces of its own with a veth eth0.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "interlock/common/interlock_frame_assembler.h"
#include "interlock/common/interlock_log.h"
#include "interlock/common/interlock_sock.h"
#include "interlock/interlock_api_interlock.h"
#include "interlock/interlock_sock_manager.h"
#include "interlock/interlock_timings.h"
#include "main/kora/base/device_debug.h"
#include "tests/interlock/common/interlock_test_frames.h"
#include "tests/interlock/daemon/daemon_rig.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;

constexpr size_t kHeader = 19;

// A frame of `type` whose header announces `length`, cut to `keep` bytes.
Bytes Cut(uint8_t type, uint32_t length, size_t keep) {
  Bytes frame = TestFrame(type, {}, 4001, 2001, length);
  frame.resize(kHeader);
  frame.resize(std::max(keep, kHeader), 0x33);
  frame.resize(keep);
  return frame;
}

// kora7's file reply: status and the 128-byte path.
Bytes FileReply(uint8_t type, uint32_t status, const std::string& path) {
  Bytes body = {static_cast<uint8_t>(status >> 24), static_cast<uint8_t>(status >> 16),
                static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
  Bytes field(128, 0);
  std::copy(path.begin(), path.begin() + std::min<size_t>(path.size(), 128), field.begin());
  body.insert(body.end(), field.begin(), field.end());
  return TestFrame(type, body, 2001, 4001);
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

class InterlockServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { MakeEth0(); }

  void SetUp() override {
    mBefore = InterlockLog::SetSink([](const char* message) { DeviceDebug::Print(7, "%s", message); });
    ASSERT_TRUE(mStandIn.Start());
    InterlockTimings timings;
    // Long enough that a client on a loaded machine sends its bytes in time.
    timings.clientIoTimeout = milliseconds(1000);
    timings.replyTimeout = milliseconds(500);
    mApi = std::make_unique<InterlockAPIINTERLOCK>(timings);
    mServer = std::make_unique<InterlockSockManager>([this] { return mApi.get(); }, timings);
    ASSERT_EQ(mServer->Start(0, 0), 0);
    ASSERT_TRUE(WaitUntil([] { return Listening(); }));
  }

  void TearDown() override {
    mServer.reset();
    mApi.reset();
    InterlockLog::SetSink(mBefore);
  }

  TestRoot mRoot;
  LegacyStandIn mStandIn{mRoot};
  LogCapture mLog;
  InterlockLog::Sink mBefore = nullptr;
  std::unique_ptr<InterlockAPIINTERLOCK> mApi;
  std::unique_ptr<InterlockSockManager> mServer;
};

TEST_F(InterlockServerTest, AFrameInThreeSegmentsIsRelayedOnceAndItsReplyHandedBack) {
  const Bytes reply = TestFrame(14, Pattern(12, 1), 2001, 4001);
  mStandIn.SetReply(14, {reply});
  const Bytes request = TestFrame(14, {});
  EXPECT_EQ(Exchange(request, 3, milliseconds(30)), reply);
  EXPECT_EQ(mStandIn.Frames(), std::vector<Bytes>{request});
}

// A receive that fails (here: the client falls silent) is answered with the
// error frame of the request's type; nothing reaches kora7.
TEST_F(InterlockServerTest, AFailedReceiveIsAnsweredWithTheErrorFrameOfItsType) {
  struct Case {
    std::string what;
    Bytes sent;
    uint8_t type;
    uint32_t status;
    uint32_t length;
  };
  std::vector<Case> cases = {
      {"10 bytes", Cut(14, 8, 10), 0xFF, 101, 8},
      {"Length 100, 30 bytes ending in the end mark",
       [] {
         Bytes b = Cut(14, 100, 26);
         b.insert(b.end(), {'V', 'X', 0x00, 0x02});
         return b;
       }(),
       14, 101, 16},
      {"type 0, Length 8", Cut(0, 8, 19), 0, 102, 8},
      {"type 1, Length 12", Cut(1, 12, 19), 1, 101, 8},
      {"type 4, Length 8", Cut(4, 8, 19), 4, 102, 8},
      {"type 200, Length 9", Cut(200, 9, 19), 200, 101, 8},
  };
  // Each request type's row: status and Length.
  const std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> rows = {
      {2, 101, 9},    {3, 101, 9},    {5, 101, 8},    {6, 101, 13},   {7, 101, 8},    {8, 1010, 9},
      {9, 101, 8},    {10, 101, 9},   {11, 101, 12},  {12, 101, 8},   {13, 1012, 8},  {14, 101, 16},
      {15, 101, 13},  {16, 101, 264}, {17, 101, 8},   {18, 101, 8},   {19, 1007, 12}, {20, 1002, 8},
      {21, 1001, 8},  {22, 101, 8},   {23, 101, 524}, {24, 1003, 24}, {25, 1008, 8},  {26, 1005, 9},
      {27, 1001, 8},  {28, 2005, 28},
  };
  for (const auto& [type, status, length] : rows) {
    cases.push_back({"type " + std::to_string(type), Cut(type, 40, 25), type, status, length});
  }
  // All at once: each waits out the receive time-out.
  std::vector<Bytes> replies(cases.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&replies, &cases, i] { replies[i] = Exchange(cases[i].sent); });
  }
  for (std::thread& client : clients) client.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Bytes& reply = replies[i];
    SCOPED_TRACE(c.what);
    ASSERT_EQ(reply.size(), kHeader + c.length);
    Bytes expected = {'V', 'X', 0x00, 0x01, c.type, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(static_cast<uint8_t>(c.length >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(static_cast<uint8_t>(c.status >> shift));
    expected.resize(kHeader + c.length - 4, 0);
    expected.insert(expected.end(), {'V', 'X', 0x00, 0x02});
    EXPECT_EQ(reply, expected);
  }
  EXPECT_TRUE(mStandIn.Frames().empty());
  EXPECT_TRUE(mLog.Contains("Packet Recv Fail 10"));
  EXPECT_TRUE(mLog.Contains("Type 14 Len 16 Sum Len 35"));
}

TEST_F(InterlockServerTest, TypesWithoutAHandlerGetNoReplyAndAreNotRelayed) {
  for (uint8_t type : {0, 1, 4, 200}) {
    SCOPED_TRACE(static_cast<int>(type));
    EXPECT_TRUE(Exchange(TestFrame(type, {1})).empty());
  }
  // Frames the assembler refuses close the connection without a reply.
  EXPECT_TRUE(Exchange(Cut(14, 0x7FFFFFFF, 19)).empty());
  EXPECT_TRUE(Exchange(Bytes(64, 'x')).empty());
  EXPECT_TRUE(mStandIn.Frames().empty());
}

TEST_F(InterlockServerTest, APlainReplyIsReadWholeAndCutAt5120Bytes) {
  const Bytes split = TestFrame(15, Pattern(3000 - kHeader - 4, 3), 2001, 4001);
  mStandIn.SetReply(15, {Bytes(split.begin(), split.begin() + 1200), Bytes(split.begin() + 1200, split.end())}, 0.05);
  EXPECT_EQ(Exchange(TestFrame(15, {})), split);

  const Bytes large = TestFrame(19, Pattern(6000 - kHeader - 4, 5), 2001, 4001);
  mStandIn.SetReply(19, {large});
  const Bytes cut = Exchange(TestFrame(19, {}));
  EXPECT_EQ(cut, Bytes(large.begin(), large.begin() + 5120));
}

// The three file replies send the file they name, and only one this type
// may send: RecList and Log their one file under /tmp, Download_Video a
// regular file on the card.
TEST_F(InterlockServerTest, AFileReplySendsOnlyTheFileItsTypeMaySend) {
  const Bytes clip = Pattern(3000, 9);
  mRoot.WriteFile("/mnt/sdcard/NOR/20260101_101010_N.mp4", std::string(clip.begin(), clip.end()));
  mRoot.WriteFile("/etc/hostname", "box\n");
  mRoot.WriteFile("/tmp/kora_log.txt", "KORA START\n");
  mRoot.WriteFile("/tmp/flist.json", "[]\n");
  std::filesystem::create_symlink(mRoot.Path("/etc/hostname"), mRoot.Path("/mnt/sdcard/NOR/away.mp4"));

  struct Case {
    uint8_t type;
    uint32_t status;
    std::string path;
    std::string expected;  // the file's bytes; none when refused
    uint32_t sentStatus;
  };
  const std::vector<Case> cases = {
      {24, 0, "/mnt/sdcard/NOR/20260101_101010_N.mp4", std::string(clip.begin(), clip.end()), 0},
      {24, 0, "/etc/hostname", "", 1003},
      {24, 0, "/mnt/sdcard/NOR/away.mp4", "", 1003},
      {24, 0, "/mnt/sdcard/../etc/hostname", "", 1003},
      {24, 0, "/mnt/sdcard/NOR/missing.mp4", "", 1003},
      {24, 0, "/mnt/sdcard/NOR", "", 1003},
      {24, 1003, "", "", 1003},
      {27, 0, "/tmp/kora_log.txt", "KORA START\n", 0},
      {27, 0, "/tmp/flist.json", "", 1003},
      {23, 0, "/tmp/flist.json", "[]\n", 0},
      {23, 1008, "", "", 1008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.path);
    mStandIn.SetReply(c.type, {FileReply(c.type, c.status, c.path)});
    const Bytes reply = Exchange(TestFrame(c.type, {'x', 0}));
    ASSERT_EQ(reply.size(), kHeader + 4 + c.expected.size() + 4);
    EXPECT_EQ(Be32At(reply, 15), c.expected.size() + 8);
    EXPECT_EQ(reply[4], c.type);
    EXPECT_EQ(Be32At(reply, kHeader), c.sentStatus);
    EXPECT_EQ(std::string(reply.begin() + kHeader + 4, reply.end() - 4), c.expected);
    EXPECT_EQ(Bytes(reply.end() - 4, reply.end()), (Bytes{'V', 'X', 0x00, 0x02}));
  }
}

// Read_VehicleSignal streams: each further request of the client goes on
// over the same connection to kora7, each reply back.
TEST_F(InterlockServerTest, VehicleSignalsStreamOverBothConnections) {
  mStandIn.SetReply(11, {TestFrame(11, Pattern(8, 2), 2001, 4001)});
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(38814);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  std::vector<Bytes> sent;
  for (uint8_t unit : {0, 1, 0}) {
    sent.push_back(TestFrame(11, {1, unit}));
    ASSERT_EQ(send(sock, sent.back().data(), sent.back().size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.back().size()));
    Bytes reply(31);
    size_t have = 0;
    while (have < reply.size()) {
      pollfd ready{sock, POLLIN, 0};
      ASSERT_GT(poll(&ready, 1, static_cast<int>(WaitBound().count())), 0);
      const ssize_t count = recv(sock, reply.data() + have, reply.size() - have, 0);
      ASSERT_GT(count, 0);
      have += static_cast<size_t>(count);
    }
    EXPECT_EQ(reply, TestFrame(11, Pattern(8, 2), 2001, 4001));
  }
  close(sock);
  EXPECT_EQ(mStandIn.Frames(), sent);
}

TEST_F(InterlockServerTest, AFaceIdReplyGoesOnWholeAndAnOversizedOneNotAtAll) {
  // A two-entry download: the 24-byte command record after the status,
  // then the count and two full entries.
  Bytes body = Pattern(24, 4);
  const Bytes data = Pattern(4 + 2 * 4138, 6);
  body.insert(body.end(), data.begin(), data.end());
  const Bytes reply = TestFrame(28, body, 2001, 4001);
  ASSERT_EQ(reply.size(), kHeader + 28u + 4 + 2 * 4138);
  mStandIn.SetReply(28, {Bytes(reply.begin(), reply.begin() + 700), Bytes(reply.begin() + 700, reply.end())}, 0.05);
  EXPECT_EQ(Exchange(TestFrame(28, Pattern(8, 0))), reply);

  Bytes oversized = Cut(28, interlock::kFaceIdLengthCap + 1, 19);
  mStandIn.SetReply(28, {oversized, Pattern(4096, 1)});
  EXPECT_TRUE(Exchange(TestFrame(28, Pattern(8, 0))).empty());
}

TEST_F(InterlockServerTest, AComponentRegistersAndTheTableListsIt) {
  mApi->setDevType(1);
  const Bytes reply = Exchange(TestFrame(3, {1}, 4000, 0));
  ASSERT_EQ(reply.size(), 28u);
  EXPECT_EQ(reply[4], 3);
  EXPECT_EQ(reply[5], 1);
  EXPECT_EQ(Be32At(reply, 10), 4001u);
  EXPECT_EQ(Be32At(reply, 15), 9u);
  EXPECT_EQ(Be32At(reply, kHeader), 0u);
  EXPECT_EQ(reply[23], 1);
  EXPECT_FALSE(mApi->getInformFlag());
  EXPECT_TRUE(mLog.Contains("src 0 dst 4001"));

  const Bytes table = Exchange(TestFrame(6, {}, 4001, 0));
  ASSERT_EQ(table.size(), kHeader + 19u);
  EXPECT_EQ(Be32At(table, 15), 19u);
  EXPECT_EQ(table[kHeader + 4], 1);
  EXPECT_EQ(Be32At(table, kHeader + 5), 4001u);
  EXPECT_EQ(Be32At(table, kHeader + 9), 0x7F000001u);
  EXPECT_EQ(table[kHeader + 13], 1);  // calibration flag
  EXPECT_EQ(table[kHeader + 14], 0);  // not yet told the interlock is done
  EXPECT_TRUE(mStandIn.Frames().empty());
}

size_t Entries(const char* folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                           std::filesystem::directory_iterator()));
}

// A crowd of clients at once: valid requests, garbage, false lengths, half
// frames and silent ones. Every valid request is answered, never more than
// 16 client threads run, and afterwards the threads and descriptors are
// back to what they were. The crowd fills the 16 places and the backlog of
// 20: beyond that the kernel answers connections with SYN cookies, and a
// client that then never sends a byte is connected on its side only (its
// last handshake packet dropped while the backlog was full), which no
// server can see, let alone answer.
TEST_F(InterlockServerTest, ACrowdOfClientsIsServedWithBoundedThreads) {
  const Bytes version = TestFrame(14, Pattern(12, 1), 2001, 4001);
  mStandIn.SetReply(14, {version});
  // The set-up's probe of the port has been served.
  ASSERT_TRUE(WaitUntil([this] { return mServer->ServingClients() == 0; }));
  const size_t threadsBefore = Entries("/proc/self/task");
  const size_t descriptorsBefore = Entries("/proc/self/fd");

  enum Kind { kRelayed, kRegistration, kGarbage, kHugeLength, kHalfFrame, kSilent, kKinds };
  const int kClients = InterlockTimings{}.maxClients + InterlockSock::kListenBacklog;
  std::vector<Bytes> replies(kClients);
  std::atomic<bool> done{false};
  std::atomic<int> mostThreads{0};
  std::thread watcher([&] {
    while (!done.load()) {
      mostThreads.store(std::max(mostThreads.load(), mServer->ClientThreads()));
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([i, &replies] {
      switch (i % kKinds) {
        case kRelayed: replies[i] = Exchange(TestFrame(14, {})); break;
        case kRegistration: replies[i] = Exchange(TestFrame(3, {0}, 4000, 0)); break;
        case kGarbage: replies[i] = Exchange(Pattern(3000, static_cast<uint8_t>(i))); break;
        case kHugeLength: replies[i] = Exchange(Cut(14, 0x7FFFFFFF, 19)); break;
        case kHalfFrame: replies[i] = Exchange(Cut(21, 800, 400), 0); break;
        case kSilent: replies[i] = Exchange({}); break;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  done.store(true);
  watcher.join();

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    switch (i % kKinds) {
      case kRelayed: EXPECT_EQ(replies[i], version); break;
      case kRegistration: EXPECT_EQ(replies[i].size(), 28u); break;
      case kGarbage: case kHugeLength: EXPECT_TRUE(replies[i].empty()); break;
      // Fell silent mid-frame or before a byte: the error frame after the
      // receive time-out.
      case kHalfFrame: EXPECT_EQ(replies[i].size(), kHeader + 8); break;
      case kSilent:
        EXPECT_EQ(Be32At(replies[i], 15), 8u);
        EXPECT_TRUE(replies[i].size() > 4 && replies[i][4] == 0xFF);
        break;
    }
  }
  EXPECT_LE(mostThreads.load(), 16);
  EXPECT_GT(mostThreads.load(), 0);
  // (A thread that has just served the probe may still have been on its
  // way out when counted before.)
  EXPECT_TRUE(WaitUntil([&] {
    return Entries("/proc/self/task") <= threadsBefore && Entries("/proc/self/fd") <= descriptorsBefore;
  })) << Entries("/proc/self/task") << " threads, " << Entries("/proc/self/fd") << " descriptors";
}

}  // namespace
