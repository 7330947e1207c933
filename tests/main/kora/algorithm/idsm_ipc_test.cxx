// The algorithm client against the scripted peer (a real process on the
// socket, in the test's IPC namespace for the frame segment).
#include "main/kora/algorithm/idsm_ipc.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/log_sink.h"
#include "tests/main/kora/algorithm/algorithm_peer.h"
#include "tests/support/fast_ipc_timing.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

std::string Json(const std::string& op, const std::string& rest) { return "{\"op\": \"" + op + "\", " + rest + "}"; }

class IdsmIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.Start());
    ipc = std::make_unique<IDsmIPC>(FastIpcTiming());
    ipc->start();
    ASSERT_TRUE(ipc->IsConnected());
    // Commands that send to the client (raw bytes, callbacks) need the
    // peer to have taken the connection.
    ASSERT_TRUE(peer.WaitForClient());
  }
  void TearDown() override {
    ipc.reset();
    peer.Stop();
  }

  TestRoot root;
  AlgorithmPeer peer{root};
  std::unique_ptr<IDsmIPC> ipc;
};

TEST_F(IdsmIpcTest, RepliesReachTheirOwnWaiterWhateverTheOrder) {
  // The peer holds the first reply until the second request came and then
  // answers the second first.
  ASSERT_TRUE(peer.Command(Json("reverse", "\"count\": 2")));
  int code = 0;
  int data = 0;
  std::thread first([&] { code = ipc->IPC_VX_GetLastErrorCode(); });
  ASSERT_TRUE(peer.WaitForRequests([](const auto& r) { return r.size() == 1; }));
  std::thread second([&] { data = ipc->IPC_VX_GetLastErrorData(); });
  first.join();
  second.join();
  EXPECT_EQ(code, 0x11);
  EXPECT_EQ(data, 0x22);
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].sequence, requests[0].sequence + 1);
  EXPECT_EQ(ipc->PendingReplies(), 0u);
}

TEST_F(IdsmIpcTest, LateReplyIsFreedNeverHandedOn) {
  LogCapture log;
  ASSERT_TRUE(peer.Command(Json("set", "\"id\": 7, \"data\": \"07000000\"")));
  // The reply comes long after the 300 ms wait ran out: a wait that ended
  // on the reply instead would have taken at least its 5 s, however busy the
  // machine (a wait cannot end before its cause).
  ASSERT_TRUE(peer.Command(Json("delay", "\"id\": 7, \"seconds\": 5")));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ipc->IPC_VX_GetProcessFlags(1), 0u);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 5000ms);
  EXPECT_TRUE(log.Contains("IPC_VX_GetProcessFlags wait Timeout 3000")) << log.Text();

  ASSERT_TRUE(log.WaitFor("late reply")) << log.Text();
  EXPECT_EQ(ipc->PendingReplies(), 0u);
  // The next request gets its own answer.
  ASSERT_TRUE(peer.Command(Json("set", "\"id\": 7, \"data\": \"09000000\"")));
  EXPECT_EQ(ipc->IPC_VX_GetProcessFlags(1), 9u);
}

// Handlers of the callback test: each asks for a result while the next
// callbacks wait in the list.
std::mutex gOrderMutex;
std::vector<std::string> gOrder;
IDsmIPC* gClient = nullptr;

void Record(const char* name) {
  const int32_t* result = gClient->IPC_VX_GetResultDSM();
  std::lock_guard<std::mutex> lock(gOrderMutex);
  gOrder.push_back(std::string(name) + (result != nullptr && result[0] == 0x102 ? " answered" : " unanswered"));
}
void OnResult() { Record("result"); }
void OnSetup() { Record("setup"); }

TEST_F(IdsmIpcTest, HandlersRunInArrivalOrderAndMayAskTheirOwnRequests) {
  gClient = ipc.get();
  gOrder.clear();
  std::vector<int32_t> result(68, 0);
  result[0] = 0x102;
  ASSERT_TRUE(peer.Command(Json("set", "\"id\": 9, \"data\": \"" + AlgorithmPeer::HexWords(result) + "\"")));
  ipc->IPC_VX_SetCallback_NotifyResultDSM(&OnResult);
  ipc->IPC_VX_SetCallback_NotifyResultSetup(&OnSetup);
  LogCapture log;
  ASSERT_TRUE(peer.Command(Json("callbacks", "\"ids\": [64, 63, 64, 70, 64]")));
  WaitUntil([] {
    std::lock_guard<std::mutex> lock(gOrderMutex);
    return gOrder.size() == 4;
  });
  std::this_thread::sleep_for(50ms);
  std::lock_guard<std::mutex> lock(gOrderMutex);
  EXPECT_EQ(gOrder, (std::vector<std::string>{"result answered", "setup answered", "result answered",
                                              "result answered"}));
  EXPECT_TRUE(log.Contains("Not defined Callback ID"));
}

TEST_F(IdsmIpcTest, PeerClosingMakesRequestsFailAtOnce) {
  // A waiter in flight gives up when the link goes: a 3 s wait that ran out
  // cannot have ended within 3 s of its request.
  ASSERT_TRUE(peer.Command(Json("noreply", "\"id\": 5")));
  int inFlight = 0;
  const auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] { inFlight = ipc->IPC_VX_GetLastErrorCode(); });
  ASSERT_TRUE(peer.WaitForRequests([](const auto& r) { return r.size() == 1; }));
  LogCapture log;
  ASSERT_TRUE(peer.Command(Json("close", "\"x\": 0")));
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms) << "the 3 s wait ran out instead";
  EXPECT_EQ(inFlight, -1);

  ASSERT_TRUE(WaitUntil([&] { return !ipc->IsConnected(); }));
  EXPECT_TRUE(ipc->LinkDown());
  // Each fails without waiting for a reply, and all of them are one outage
  // of the link: its first failure is said, not one line per kind of
  // request (with the socket's "client fd invalid" before).
  EXPECT_EQ(ipc->IPC_VX_GetLastErrorCode(), -1);
  EXPECT_EQ(ipc->IPC_VX_Initialize(1, 2, 7, 0), 0);
  for (int frame = 0; frame < 5; ++frame) ipc->IPC_VX_SetTestMode(1);
  EXPECT_EQ(log.Count("algorithm link down"), 1) << log.Text();
  EXPECT_TRUE(log.Contains("IPC_VX_GetLastErrorCode connection lost: algorithm link down")) << log.Text();
  for (const char* flood : {"client fd invalid", "write fail", "writeIPC Err", "wait Timeout"}) {
    EXPECT_FALSE(log.Contains(flood)) << log.Text();
  }
  EXPECT_EQ(peer.Requests().size(), 1u) << "nothing sent after the close";
  // Its count when the client stops: the waiter and seven requests.
  ipc->stop();
  EXPECT_TRUE(log.Contains("algorithm link: 8 requests failed while it was down")) << log.Text();
}

// Holds every line the client's reader logs until released (at most the
// suite's bound): a log call that takes long, as the persistent ring's on a
// busy box (its lock alone may keep a line 300 ms).
class HeldReaderLog : public LogSink {
 public:
  HeldReaderLog() { DeviceDebug::AttachSink(this); }
  ~HeldReaderLog() override {
    Release();
    DeviceDebug::DetachSink(this);
  }
  void WriteLog(const char* /*message*/) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    if (std::strcmp(name, "DSMIPC_READ") != 0) return;
    std::unique_lock<std::mutex> lock(mMutex);
    ++mHeld;
    mChanged.notify_all();
    mChanged.wait_for(lock, WaitBound(), [this] { return mReleased; });
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, WaitBound(), [this] { return mHeld > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mMutex);
    mReleased = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mHeld = 0;
  bool mReleased = false;
};

// A request in flight when the peer goes belongs to the link's outage
// however long the reader takes to log: woken as soon as the reader closes
// the link (before its lines), or, when the reader is still held in a line
// of its own, at the end of its wait by the peer's close itself. The peer
// closes as the request comes: a 3 s wait that ran out says "wait Timeout"
// instead.
struct CloseCase {
  const char* name;
  bool readerHeldBefore;  // the reader is in a line of its own when the peer closes
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class IdsmIpcCloseTest : public IdsmIpcTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(IdsmIpcCloseTest, RequestInFlightIsPartOfTheOutageHoweverSlowTheLog) {
  const CloseCase c = GetParam();
  ASSERT_TRUE(peer.Command(Json("closeon", "\"id\": 5")));
  LogCapture log;
  HeldReaderLog held;
  if (c.readerHeldBefore) {
    // A packet of an unknown kind: the reader logs it.
    ASSERT_TRUE(peer.Command(Json("raw", "\"data\": \"53435049010000000900050000000000" "45435049\"")));
    ASSERT_TRUE(held.WaitUntilHeld());
  }
  EXPECT_EQ(ipc->IPC_VX_GetLastErrorCode(), -1);
  held.Release();
  EXPECT_TRUE(log.Contains("IPC_VX_GetLastErrorCode connection lost: algorithm link down")) << log.Text();
  EXPECT_FALSE(log.Contains("wait Timeout")) << log.Text();
  ASSERT_TRUE(WaitUntil([&] { return ipc->LinkDown(); }));
  EXPECT_EQ(ipc->IPC_VX_GetLastErrorData(), -1);
  EXPECT_EQ(log.Count("algorithm link down"), 1) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Close, IdsmIpcCloseTest,
                         ::testing::Values(CloseCase{"reader_logs_the_close", false},
                                           CloseCase{"reader_held_before_the_close", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdsmIpcTest, OverlongPacketFromThePeerClosesTheLink) {
  LogCapture log;
  ASSERT_TRUE(peer.Command(Json("raw", "\"data\": \"5343504901000000090002000000010000\"")));
  ASSERT_TRUE(log.WaitFor("over 65516")) << log.Text();
  EXPECT_TRUE(WaitUntil([&] { return !ipc->IsConnected(); }));
  EXPECT_EQ(ipc->IPC_VX_GetLastErrorData(), -1);
}

TEST_F(IdsmIpcTest, UnknownPacketKindIsDropped) {
  LogCapture log;
  ASSERT_TRUE(peer.Command(Json("raw", "\"data\": \"53435049010000000900050000000000" "45435049\"")));
  EXPECT_TRUE(log.WaitFor("Don't know lCmdtype 50000")) << log.Text();
  EXPECT_EQ(ipc->PendingReplies(), 0u);
  EXPECT_EQ(ipc->PendingCallbacks(), 0u);
}

TEST_F(IdsmIpcTest, FramesRotateThroughTheFourSlots) {
  LogCapture log;
  std::vector<uint8_t> frame(IDsmIPC::kFrameSize);
  EXPECT_EQ(ipc->IPC_VX_SetInputImage(frame.data(), 0, 0), 0) << "no segment yet";
  EXPECT_TRUE(log.Contains("mIPCSharedMemPtr is NULL"));
  ASSERT_EQ(ipc->IPC_VX_Create(), 1);
  ASSERT_NE(ipc->SegmentAddress(), nullptr);

  std::vector<std::string> crcs;
  int answeredInTime = 0;
  for (int i = 0; i < 5; ++i) {
    for (size_t p = 0; p < frame.size(); ++p) frame[p] = static_cast<uint8_t>(p * (i + 3) + i);
    char crc[9];
    std::snprintf(crc, sizeof(crc), "%08x", bytecodec::Crc32(frame.data(), frame.size()));
    crcs.push_back(crc);
    if (ipc->IPC_VX_SetInputImage(frame.data(), 100 + i, 0x180011) == 1) ++answeredInTime;
  }
  // Every frame is answered: within the client's 3 s wait, or after it,
  // when its late reply is dropped. A loaded machine made the peer's first
  // answer miss the wait now and then; the slots are what this test is about.
  EXPECT_TRUE(WaitUntil([&] { return answeredInTime + log.Count("(command 20039) dropped") == 5; }))
      << answeredInTime << " answered in time\n"
      << log.Text();
  std::vector<PeerRequest> images;
  for (const PeerRequest& request : peer.Requests()) {
    if (request.id == 0x39) images.push_back(request);
  }
  ASSERT_EQ(images.size(), 5u) << "the frame before Create was never sent";
  const uint32_t offsets[5] = {0, 922624, 1845248, 2767872, 0};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(images[i].Word(0), offsets[i]);
    EXPECT_EQ(images[i].Word(1), 100u + i);
    EXPECT_EQ(images[i].Word(2), 0x180011u);
    EXPECT_EQ(images[i].frameHash, crcs[i]);
  }
}

std::atomic<uint8_t*> gFaceIdDestination{nullptr};
int OnFaceIds(void* destination) {
  gFaceIdDestination.store(static_cast<uint8_t*>(destination));
  return 0;
}

TEST_F(IdsmIpcTest, FaceIdRequestMustLieInsideTheSegment) {
  ASSERT_EQ(ipc->IPC_VX_Create(), 1);
  ipc->IPC_VX_SetCallback_RequestFaceIDs(&OnFaceIds, 4228 + 4);
  EXPECT_EQ(peer.Requests().back().Word(0), 4232u);
  LogCapture log;
  gFaceIdDestination = nullptr;
  // 100 bytes before the end: the data would run past it.
  ASSERT_TRUE(peer.Command(Json("callback", "\"id\": 65, \"data\": \"9c90a200\"")));
  ASSERT_TRUE(log.WaitFor("face ID request refused")) << log.Text();
  EXPECT_EQ(gFaceIdDestination.load(), nullptr);
  // No offset at all.
  ASSERT_TRUE(peer.Command(Json("callback", "\"id\": 65, \"data\": \"\"")));
  ASSERT_TRUE(peer.Command(Json("callback", "\"id\": 65, \"data\": \"00a07e00\"")));
  WaitUntil([] { return gFaceIdDestination.load() != nullptr; });
  EXPECT_EQ(gFaceIdDestination.load(), ipc->SegmentAddress() + 0x7ea000);
  EXPECT_EQ(log.Count("face ID request refused"), 2);
}

TEST_F(IdsmIpcTest, RecordsOfEmptyRepliesAreZero) {
  ASSERT_TRUE(peer.Command(Json("set", "\"id\": 9, \"data\": \"\"")));
  const int32_t* result = ipc->IPC_VX_GetResultDSM();
  ASSERT_NE(result, nullptr);
  for (int i = 0; i < IDsmIPC::kResultWords; ++i) EXPECT_EQ(result[i], 0);
  ASSERT_TRUE(peer.Command(Json("set", "\"id\": 8, \"data\": \"\"")));
  const uint8_t* setup = ipc->IPC_VX_GetResultSetup();
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(std::count(setup, setup + IDsmIPC::kSetupSize, 0), static_cast<long>(IDsmIPC::kSetupSize));
  ASSERT_TRUE(peer.Command(Json("noreply", "\"id\": 10")));
  EXPECT_EQ(ipc->IPC_VX_GetFacePartsPoints(), nullptr);
  EXPECT_STREQ(ipc->IPC_VX_GetVersion(), "scripted peer 1.0\n");
  ASSERT_TRUE(peer.Command(Json("set", "\"id\": 0, \"data\": \"\"")));
  LogCapture log;
  EXPECT_EQ(ipc->IPC_VX_Initialize(1, 2, 3, 4), 0);
  EXPECT_TRUE(log.Contains("DSM IPC_VX_Initialize Err 0 0 ")) << log.Text();
  const auto requests = peer.Requests();
  EXPECT_EQ(requests.back().id, 0);
  EXPECT_EQ(requests.back().Word(3), 4u);
}

TEST(IdsmIpcNoPeerTest, GivesUpCleanlyWithoutAPeer) {
  TestRoot root;
  root.WriteFile("/tmp/AlgorithmIPC_PID", "1\n");
  LogCapture log;
  {
    IDsmIPC ipc(FastIpcTiming());
    ipc.start();
    EXPECT_FALSE(ipc.IsConnected());
    EXPECT_TRUE(log.Contains("connect fail IDsmIPC"));
    EXPECT_EQ(ipc.IPC_VX_GetLastErrorCode(), -1);
    EXPECT_EQ(ipc.IPC_VX_GetResultDSM(), nullptr);
    EXPECT_STREQ(ipc.IPC_VX_GetVersion(), "");
    // None waited for a reply (a wait would say how it ended); the link
    // that never came up is one outage, one line.
    EXPECT_FALSE(log.Contains("wait Timeout")) << log.Text();
    EXPECT_FALSE(log.Contains("connection lost")) << log.Text();
    EXPECT_EQ(log.Count("algorithm link down"), 1) << log.Text();
    ipc.stop();
  }
  EXPECT_FALSE(log.Contains("algorithm started")) << "the PID file says it runs";
}

TEST(IdsmIpcNoPeerTest, LinkThatComesUpSaysWhatItsOutageCost) {
  TestRoot root;
  root.WriteFile("/tmp/AlgorithmIPC_PID", "1\n");
  AlgorithmPeer peer(root);
  LogCapture log;
  IDsmIPC ipc(FastIpcTiming());
  ipc.start();
  ASSERT_FALSE(ipc.IsConnected());
  for (int frame = 0; frame < 5; ++frame) ipc.IPC_VX_SetVehicle_CANData(0x30050);
  EXPECT_EQ(ipc.IPC_VX_GetLastErrorData(), -1);
  EXPECT_EQ(log.Count("algorithm link down"), 1) << log.Text();
  EXPECT_TRUE(log.Contains("IPC_VX_SetVehicle_CANData writeIPC Err: algorithm link down")) << log.Text();

  ASSERT_TRUE(peer.Start());
  ipc.start();
  ASSERT_TRUE(ipc.IsConnected());
  EXPECT_FALSE(ipc.LinkDown());
  EXPECT_TRUE(log.Contains("algorithm link: 6 requests failed while it was down")) << log.Text();
  EXPECT_STREQ(ipc.IPC_VX_GetVersion(), "scripted peer 1.0\n");
  ipc.stop();
  EXPECT_EQ(log.Count("requests failed while it was down"), 1) << "its end is said once";
}

TEST(IdsmIpcLaunchTest, StartsTheAlgorithmOnlyWithoutItsPidFile) {
  TestRoot root;
  // A stand-in program that notes each start.
  const std::string program = root.Path("/kora7/bin/algorithm");
  unlink(program.c_str());
  root.WriteFile("/kora7/bin/algorithm", "#!/bin/sh\necho started >> \"$KORA7_ROOT/.board/launches\"\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);

  IDsmIPC::Timing timing = FastIpcTiming();
  timing.connectAttempts = 1;
  { IDsmIPC absent(timing); }
  // The shell creates the file before it writes the line.
  EXPECT_TRUE(WaitUntil([&] { return root.ReadFile("/.board/launches") == "started\n"; }))
      << root.ReadFile("/.board/launches");

  root.WriteFile("/tmp/AlgorithmIPC_PID", "1\n");
  { IDsmIPC present(timing); }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(root.ReadFile("/.board/launches"), "started\n");
}

}  // namespace
