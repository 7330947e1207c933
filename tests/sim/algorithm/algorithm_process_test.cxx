// The simulated algorithm process (kora7-algorithm) with the real client:
// frames through the shared segment, the mark read back as results, set-up
// and capture results, the face-ID request, snapshots and its life cycle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/data_manager.h"
#include "main/kora/algorithm/dsm_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/algorithm/idsm_ipc.h"
#include "main/kora/algorithm/ipc_sock.h"
#include "sim/algorithm/driver_analysis.h"
#include "sim/common/frame_mark.h"
#include "tests/support/board_process.h"
#include "tests/support/fast_ipc_timing.h"
#include "tests/support/log_capture.h"
#include "tests/support/monitoring_singletons.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// The flags word sent with ordinary analysis frames, as against the 0x1000000 and 0x2000000 words
// the setup and capture test sends.
constexpr uint32_t kDetect = 0x180000 | 0x1 | 0x10 | 0x20 | 0x100 | 0x1000 | 0x2000 | 0x40000;

// These are bumped from the client's callbacks on its own threads, hence atomic, and are reset in
// SetUp because each test shares them.
std::atomic<int> gResults{0};
std::atomic<int> gSetups{0};
std::atomic<int> gFaceIdRequests{0};
// Filled by a test before OnFaceIds is registered with its size, so the copy below fits the size
// the client was told.
std::vector<uint8_t> gFaceIdDump;

void OnResult() { ++gResults; }
void OnSetup() { ++gSetups; }
// Hands the whole dump to the client and counts the request, which lets a test check how often the
// algorithm asked.
int OnFaceIds(void* destination) {
  std::memcpy(destination, gFaceIdDump.data(), gFaceIdDump.size());
  ++gFaceIdRequests;
  return 0;
}

// Uses >= rather than ==, so an extra callback arriving before the check cannot make the wait
// miss.
bool WaitFor(const std::atomic<int>& counter, int value) {
  return WaitUntil([&] { return counter.load() >= value; });
}

// Builds one luma picture whose background shifts with `sequence`, so consecutive frames differ.
// When `marked`, it paints a mark whose state has one bit set per entry of `bits`; for example,
// {kDistracted, kFaceAttr1} sets those two bits. Unmarked frames stand for a picture with no face.
std::vector<uint8_t> Frame(std::initializer_list<int> bits, uint8_t id, uint16_t sequence, bool marked = true) {
  std::vector<uint8_t> luma(IDsmIPC::kFrameSize);
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>(40 + (i * 7 + sequence) % 150);
  if (marked) {
    FrameMarkData mark;
    for (int bit : bits) mark.state |= static_cast<uint16_t>(1u << bit);
    mark.id = id;
    mark.sequence = sequence;
    FrameMark::Paint(luma.data(), nullptr, 1280, 720, mark);
  }
  return luma;
}

class AlgorithmProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process must print "serving" and write its PID file before the client connects, or
    // connect would race its start.
    gResults = gSetups = gFaceIdRequests = 0;
    ASSERT_TRUE(process.Start({TestPaths::Program("kora7-algorithm")}));
    ASSERT_TRUE(process.WaitForOutput("serving")) << process.Output();
    ASSERT_TRUE(root.Exists("/tmp/AlgorithmIPC_PID"));
    Connect();
  }
  void Connect() {
    // The process answers each request; a loaded machine's may take longer
    // than the box's 0.3 s for a frame.
    IDsmIPC::Timing timing = FastIpcTiming(50, 20ms);
    // The least reply wait is raised to WaitBound so a slow machine's frame replies do not time
    // out.
    timing.leastReplyWait = WaitBound();
    ipc = std::make_unique<IDsmIPC>(timing);
    ipc->start();
    ASSERT_TRUE(ipc->IsConnected());
    ipc->IPC_VX_SetCallback_NotifyResultDSM(&OnResult);
    ipc->IPC_VX_SetCallback_NotifyResultSetup(&OnSetup);
  }
  // Sends a frame and waits for the callback it brings.
  void Send(const std::vector<uint8_t>& frame, int number, uint32_t flags, std::atomic<int>& callbacks) {
    // Read before sending, so a callback that arrives before the wait starts still counts.
    const int before = callbacks.load();
    ASSERT_EQ(ipc->IPC_VX_SetInputImage(frame.data(), number, flags), 1);
    ASSERT_TRUE(WaitFor(callbacks, before + 1)) << "no callback for frame " << number;
  }
  // A null result is only reported, not stopped on, so callers index it directly and must not run
  // past a failed check.
  const int32_t* Result() {
    const int32_t* result = ipc->IPC_VX_GetResultDSM();
    EXPECT_NE(result, nullptr);
    return result;
  }

  TestRoot root;
  BoardProcess process{root, false};
  std::unique_ptr<IDsmIPC> ipc;
};

TEST_F(AlgorithmProcessTest, ResultsFollowTheMarkOfTheFrameThatTravelled) {
  // Two registered drivers in the face-ID dump the algorithm asks for.
  gFaceIdDump.assign(4 + 2 * 4228, 0);
  bytecodec::PutLe16(gFaceIdDump.data(), 2);
  bytecodec::PutLe16(gFaceIdDump.data() + 2, 2);
  ipc->IPC_VX_SetCallback_RequestFaceIDs(&OnFaceIds, static_cast<unsigned>(gFaceIdDump.size()));
  ASSERT_EQ(ipc->IPC_VX_Initialize(1, 2, 8, static_cast<unsigned>(gFaceIdDump.size())), 1);
  ASSERT_EQ(ipc->IPC_VX_Create(), 1);

  // Before ThreadSet a frame is analysed but no result is sent.
  auto frame = Frame({FrameMark::kEyesClosed}, 2, 1);
  // Sent without Send because before ThreadSet no callback comes to wait for.
  ASSERT_EQ(ipc->IPC_VX_SetInputImage(frame.data(), 1, kDetect), 1);
  ipc->IPC_VX_ThreadSet();
  // The face-ID request arrives only after ThreadSet, and no result has been sent for frame 1.
  ASSERT_TRUE(WaitFor(gFaceIdRequests, 1)) << "the algorithm asks for the face IDs";
  EXPECT_EQ(gResults.load(), 0);

  Send(Frame({FrameMark::kEyesClosed}, 2, 2), 2, kDetect, gResults);
  const int32_t* result = Result();
  EXPECT_EQ(result[0], 0x3000002);
  EXPECT_EQ(result[1], 1) << "driver 2 is registered entry 1";
  EXPECT_EQ(result[46], 900);

  Send(Frame({FrameMark::kDistracted, FrameMark::kFaceAttr1}, 3, 3), 3, kDetect, gResults);
  result = Result();
  EXPECT_EQ(result[0], 0x3000004);
  EXPECT_EQ(result[1], -1) << "driver 3 is not registered";
  EXPECT_EQ(result[37], 40);
  EXPECT_EQ(result[47], 2);

  // An unmarked frame stands for a picture with no face.
  Send(Frame({}, 0, 4, false), 4, kDetect, gResults);
  EXPECT_EQ(Result()[0], 0x1) << "no mark: no face";
  // The log shows frame n in slot n - 1 here, so the four slots are taken in turn.
  EXPECT_TRUE(process.WaitForOutput("frame 2 slot 1 mark 2 R0 0x3000002")) << process.Output();
  EXPECT_TRUE(process.WaitForOutput("frame 4 slot 3 mark -1 R0 0x1")) << process.Output();
  // The algorithm asked only once, although three frames were analysed after the first request.
  EXPECT_EQ(gFaceIdRequests.load(), 1) << "asked once";
}

TEST_F(AlgorithmProcessTest, SetupAndCaptureResults) {
  ASSERT_EQ(ipc->IPC_VX_Create(), 1);
  ipc->IPC_VX_ThreadSet();
  // A setup frame brings only the setup callback, which the unchanged result count below confirms.
  Send(Frame({FrameMark::kHeadDown}, 0, 1), 1, 0x1000000, gSetups);
  const uint8_t* setup = ipc->IPC_VX_GetResultSetup();
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(bytecodec::GetLe32(setup), 1u);
  EXPECT_EQ(static_cast<int32_t>(bytecodec::GetLe32(setup + 4)), -40);
  EXPECT_EQ(static_cast<int32_t>(bytecodec::GetLe32(setup + 8)), 0);
  EXPECT_EQ(gResults.load(), 0);

  // Capture mode: nothing until asked for a feature.
  ASSERT_EQ(ipc->IPC_VX_SetInputImage(Frame({}, 7, 2).data(), 2, 0x2000000), 1);
  ipc->IPC_VX_SetSetupFaceID_RequestFeature();
  ASSERT_EQ(ipc->IPC_VX_SetInputImage(Frame({FrameMark::kAbsent}, 7, 3).data(), 3, 0x2000000), 1);
  Send(Frame({}, 7, 4), 4, 0x2000000, gSetups);
  EXPECT_EQ(gSetups.load(), 2) << "one capture result, for the frame with a face";
  setup = ipc->IPC_VX_GetResultSetup();
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(bytecodec::GetLe32(setup), 0x10000u);
  const auto features = DriverAnalysis::Features(7, 2);
  // Compares against the feature bytes expected from the analysis of driver 7.
  EXPECT_TRUE(std::equal(features.begin(), features.end(), setup + 2064));
  // The captured driver is known from now on.
  Send(Frame({}, 7, 5), 5, kDetect, gResults);
  EXPECT_EQ(Result()[1], 6);
}

TEST_F(AlgorithmProcessTest, SnapshotsHoldTheLastFrameOfTheirEvent) {
  ASSERT_EQ(ipc->IPC_VX_Create(), 1);
  ipc->IPC_VX_ThreadSet();
  const auto distracted = Frame({FrameMark::kDistracted}, 0, 1);
  Send(distracted, 1, kDetect, gResults);
  const auto closed = Frame({FrameMark::kEyesClosed}, 0, 2);
  Send(closed, 2, kDetect, gResults);
  Send(Frame({}, 0, 3), 3, kDetect, gResults);
  const uint8_t* snapshot = ipc->IPC_VX_GetSnapshot(0x10);
  ASSERT_NE(snapshot, nullptr);
  // The snapshot lies at or beyond four slot strides, past the input slots, so later frames cannot
  // overwrite it.
  EXPECT_GE(snapshot - ipc->SegmentAddress(), static_cast<long>(4 * IDsmIPC::kSlotStride));
  // Frame 3 came after the distracted frame, yet the snapshot still holds the distracted picture.
  EXPECT_EQ(std::memcmp(snapshot, distracted.data(), distracted.size()), 0);
  snapshot = ipc->IPC_VX_GetSnapshot(0x8000000);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(std::memcmp(snapshot, closed.data(), closed.size()), 0);
}

// Sends one request on a bare socket and returns the reply's first word.
uint32_t Ask(IPCSock& sock, uint32_t sequence, uint16_t id, std::vector<uint8_t> data) {
  PacketIPC request = PacketIPC::Request(sequence, id, data.data(), data.size());
  std::vector<uint8_t> bytes(request.Size());
  IPCSock::copyPacket2Buff(request, bytes.data(), bytes.size());
  if (!sock.writeIPC(bytes.data(), bytes.size())) return 0xFFFFFFFF;
  for (int steps = 0; steps < 100; ++steps) {
    if (sock.pollIPC() != IPCSock::kPollInput) continue;
    if (sock.readIPC() < 0) return 0xFFFFFFFF;
    if (!sock.isPacketDone()) continue;
    std::vector<uint8_t> reply(PacketIPC::kBufferSize);
    reply.resize(sock.getBufferIPC(reply.data(), reply.size()));
    PacketIPC packet;
    if (IPCSock::copyBuff2Packet(reply.data(), reply.size(), &packet) < 0) return 0xFFFFFFFE;
    // Replies to other requests, and replies too short to hold a word, are skipped.
    if (packet.sequence != sequence || packet.data.size() < 4) continue;
    return bytecodec::GetLe32(packet.data.data());
  }
  return 0xFFFFFFFD;
}

TEST_F(AlgorithmProcessTest, NextClientAfterOneLeavesAndCleanEnd) {
  ASSERT_EQ(ipc->IPC_VX_Create(), 1);
  // Dropping the client must let the process accept the bare socket below.
  ipc.reset();  // the client leaves (the segment stays)
  ASSERT_TRUE(process.WaitForOutput("client left"));

  IPCSock sock(SOCK_MODE_CLIENT);
  ASSERT_TRUE(sock.connectIPC());
  EXPECT_EQ(Ask(sock, 1, 0x01, {}), 1u) << "Create";
  // Request 0x39 takes a 12-byte descriptor whose first little-endian word is an offset in the
  // segment, and it is accepted only at a slot's start below the fourth slot.
  std::vector<uint8_t> descriptor(12, 0);
  bytecodec::PutLe32(descriptor.data(), 5);
  EXPECT_EQ(Ask(sock, 2, 0x39, descriptor), 0u) << "offset 5 is not a slot";
  bytecodec::PutLe32(descriptor.data(), 3 * IDsmIPC::kSlotStride);
  EXPECT_EQ(Ask(sock, 3, 0x39, descriptor), 1u);
  bytecodec::PutLe32(descriptor.data(), 4 * IDsmIPC::kSlotStride);
  EXPECT_EQ(Ask(sock, 4, 0x39, descriptor), 0u) << "past the four slots";

  ASSERT_TRUE(process.Signal(SIGTERM));
  // A clean SIGTERM exit returns 0 and removes both the PID file and the segment's file.
  EXPECT_EQ(process.Wait(), 0);
  EXPECT_FALSE(root.Exists("/tmp/AlgorithmIPC_PID"));
  EXPECT_FALSE(root.Exists("/tmp/IPC_DSM"));
}

// kora7's monitoring bridge starts the simulated algorithm as on the box
// (its PID file is missing) and turns the mark of each frame into the event
// word of the shared state board.
TEST(MonitoringEndToEndTest, MarkedFramesBecomeEventWords) {
  TestRoot root;
  ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
  SharedData* board = Singleton<SharedManager>::Instance()->GetMemory();
  ASSERT_TRUE(ConfigManager::Instance()->Init());
  // TimeoutFeature is zeroed before InitDSM.
  ConfigManager::Instance()->GetCalibConf()->DSM.TimeoutFeature = 0;
  // The PID file is missing, so InitDSM starts the simulated algorithm itself, as the later Exists
  // check shows.
  ASSERT_FALSE(root.Exists("/tmp/AlgorithmIPC_PID"));

  DsmManager* dsm = DsmManager::Instance();
  EXPECT_EQ(dsm->InitDSM(), 1);
  ASSERT_TRUE(dsm->Api()->IsInitialized());
  ASSERT_TRUE(root.Exists("/tmp/AlgorithmIPC_PID"));

  // At speed: the algorithm gates its features by the vehicle word's speed
  // against the active speeds kora7 gave it.
  board->SetSpeed(60);
  // Polls until the expected value shows, then reads it once more, so a timed-out wait still
  // reports the value found.
  auto waitPfid = [board](unsigned expected) {
    WaitUntil([&] { return board->GetPfid() == expected; });
    return board->GetPfid();
  };
  const auto closed = Frame({FrameMark::kEyesClosed}, 0, 1);
  // SetFrame takes a non-const pointer, hence the cast.
  dsm->SetFrame(const_cast<uint8_t*>(closed.data()), 1);
  EXPECT_EQ(waitPfid(0x10020), 0x10020u);
  const auto unmarked = Frame({}, 0, 2, false);
  dsm->SetFrame(const_cast<uint8_t*>(unmarked.data()), 2);
  EXPECT_EQ(waitPfid(0x2), 0x2u);
  TagFaceDetectResult face;
  board->GetFaceDetect(face);
  EXPECT_EQ(face.faceInView, 0);

  dsm->DeinitDSM();
  DsmManager::Destroy();
  // The algorithm outlives kora7's link; end it as the board would.
  const int pid = std::stoi(root.ReadFile("/tmp/AlgorithmIPC_PID"));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  WaitUntil([&] { return !root.Exists("/tmp/AlgorithmIPC_PID"); });
  EXPECT_FALSE(root.Exists("/tmp/AlgorithmIPC_PID"));
  // Resets the monitoring singletons so later tests start from fresh instances.
  DestroyMonitoringSingletons();
}

}  // namespace
