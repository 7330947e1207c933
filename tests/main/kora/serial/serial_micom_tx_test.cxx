// The transmit link against a scripted micro-controller (micom_peer.py) on
// the root's /dev/ttyS4: the handshake's frames and their order (the peer's
// log), their pace (the link's own stamps), the steady keep-alive with its
// watchdog kicks, a peer that talks too often for the tick, a stray byte,
// factory mode.
#include "main/kora/serial/serial_micom_tx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/board_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using Stamp = std::chrono::steady_clock::time_point;

struct Sent {
  double at;  // the peer's CLOCK_MONOTONIC seconds
  std::string bytes;
  int id() const { return std::stoi(bytes.substr(6, 2), nullptr, 16); }
};

// The link with its ticks and completed reads stamped where it takes its own
// time: a tick at the start of the deadline's handler (before the link reads
// the clock for the next deadline), a read at the start of the read's
// handler (before it pushes the deadline). Gaps between these stamps are the
// link's own pace, whatever delays the peer or the test meet.
class ProbeTx : public SerialMicomTx {
 public:
  struct Tick {
    Stamp at;
    int next;  // what the tick asked for, in ms
  };
  ~ProbeTx() override { Stop(); }

  std::vector<Tick> Ticks() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mTicks;
  }
  std::vector<Stamp> Reads() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mReads;
  }

 protected:
  void CheckDeadline(const boost::system::error_code& error) override {
    mChecked = std::chrono::steady_clock::now();
    SerialMicomTx::CheckDeadline(error);
  }
  int OnTimeout() override {
    const int next = SerialMicomTx::OnTimeout();
    std::lock_guard<std::mutex> lock(mLock);
    mTicks.push_back({mChecked, next});
    return next;
  }
  void HandleReadBytes(const boost::system::error_code& error, size_t count) override {
    if (!error && count > 0) {
      std::lock_guard<std::mutex> lock(mLock);
      mReads.push_back(std::chrono::steady_clock::now());
    }
    SerialMicomTx::HandleReadBytes(error, count);
  }

 private:
  mutable std::mutex mLock;
  Stamp mChecked;  // the worker's alone
  std::vector<Tick> mTicks;
  std::vector<Stamp> mReads;
};

// The ticks from `from` on all asked for `next` ms, and each came no sooner
// than the one before it asked.
void ExpectPace(const std::vector<ProbeTx::Tick>& ticks, size_t from, int next) {
  for (size_t i = from; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].next, next) << "tick " << i;
    if (i > from) {
      EXPECT_GE(ticks[i].at - ticks[i - 1].at, std::chrono::milliseconds(ticks[i - 1].next)) << "tick " << i;
    }
  }
}

// The first tick after `after`.
size_t TickAfter(const std::vector<ProbeTx::Tick>& ticks, Stamp after) {
  size_t i = 0;
  while (i < ticks.size() && ticks[i].at <= after) ++i;
  return i;
}

class SerialMicomTxTest : public ::testing::Test {
 protected:
  explicit SerialMicomTxTest(std::vector<std::string> layout = {}) : root(layout), peer(root, false) {}

  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
  }
  void TearDown() override {
    link.reset();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  void StartPeer(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/bin/python3", TestPaths::Source("tests/main/kora/serial/micom_peer.py"),
                                     root.Path("/dev/ttyS4"), root.Path("/.board/micom-peer.log")};
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_TRUE(peer.Start(argv));
    ASSERT_TRUE(peer.WaitForOutput("micom peer: ")) << peer.Output();
  }
  void StartLink() {
    link = std::make_unique<ProbeTx>();
    started = std::chrono::steady_clock::now();
    ASSERT_EQ(link->Start(), 1);
    ASSERT_TRUE(link->IsOpen());
  }

  std::vector<Sent> Frames() const {
    std::vector<Sent> frames;
    std::istringstream lines(root.ReadFile("/.board/micom-peer.log"));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      frames.push_back({std::stod(line.substr(0, space)), line.substr(space + 1)});
    }
    return frames;
  }
  std::vector<Sent> FramesOf(int id) const {
    std::vector<Sent> kept;
    for (const Sent& frame : Frames()) {
      if (frame.id() == id) kept.push_back(frame);
    }
    return kept;
  }
  bool WaitForFrames(int id, size_t count, std::chrono::milliseconds bound = WaitBound()) const {
    return WaitUntil([&] { return FramesOf(id).size() >= count; }, bound);
  }
  long Kicks() const {
    std::istringstream lines(root.ReadFile("/dev/watchdog"));
    std::string word;
    long kicks = 0;
    while (lines >> word) {
      if (word == "kicks") lines >> kicks;
    }
    return kicks;
  }

  TestRoot root;
  BoardProcess peer;
  std::unique_ptr<ProbeTx> link;
  Stamp started;
};

TEST_F(SerialMicomTxTest, ASilentPeerGetsAKeepAliveThenVersionRequests) {
  StartPeer({});
  StartLink();
  ASSERT_TRUE(WaitForFrames(kMicomVersion, 6));
  const std::vector<Sent> frames = Frames();
  ASSERT_GE(frames.size(), 7u);
  // The first tick, a read time-out after the start, reloads and keeps alive.
  EXPECT_EQ(frames[0].bytes, "55 AA 0B 01 00 00 00 00 00 00 00 00 00 00 00 0B 0F");
  EXPECT_GE(Kicks(), 1);
  const std::vector<ProbeTx::Tick> ticks = link->Ticks();
  ASSERT_GE(ticks.size(), 7u);
  EXPECT_GE(ticks[0].at - started, std::chrono::milliseconds(SerialMicomTx::kReadTimeoutMs));
  // Then a version request on each 100 ms tick.
  EXPECT_EQ(FramesOf(kMicomVersion)[0].bytes, "55 AA 0D 00 00 00 00 00 00 00 00 00 00 00 00 0C 0F");
  ExpectPace(ticks, 0, SerialMicomTx::kHandshakeTickMs);
}

TEST_F(SerialMicomTxTest, AVersionBringsTheBaudRateASecondLaterThenTheIdentifiersInTurn) {
  // Only speed and brake from CAN.
  calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  conf->CAN.Left.Type = 0;
  conf->CAN.Brake.Type = 10;
  conf->CAN.Brake.Id = 0x329;
  StartPeer({"--version", "1.7", "--ack-baud"});
  StartLink();
  ASSERT_TRUE(WaitForFrames(kMicomBrakeId, 3));
  int major = 0;
  int minor = 0;
  SharedManager::Board()->GetMicomVersion(major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 7);

  const std::vector<Sent> frames = Frames();
  size_t firstBaud = 0;
  while (firstBaud < frames.size() && frames[firstBaud].id() != kMicomCanBaudRate) ++firstBaud;
  ASSERT_LT(firstBaud, frames.size());
  EXPECT_EQ(frames[firstBaud].bytes, "55 AA 06 00 07 A1 20 00 00 00 00 00 00 00 00 CD 0F");
  // The version's answer (the first completed read) held the tick off for a
  // read time-out.
  const std::vector<ProbeTx::Tick> ticks = link->Ticks();
  const std::vector<Stamp> reads = link->Reads();
  ASSERT_GE(reads.size(), 2u);
  const size_t afterVersion = TickAfter(ticks, reads.front());
  ASSERT_LT(afterVersion, ticks.size());
  Stamp lastRead = reads.front();
  for (const Stamp& read : reads) {
    if (read < ticks[afterVersion].at) lastRead = read;
  }
  EXPECT_GE(ticks[afterVersion].at - lastRead, std::chrono::milliseconds(SerialMicomTx::kReadTimeoutMs));

  // Then speed, brake, speed, brake ..., a frame at a time on the 100 ms
  // tick: speed mode 1 (no turn signals from CAN).
  std::vector<int> identifiers;
  for (const Sent& frame : frames) {
    if (frame.id() == kMicomSpeedSource || frame.id() == kMicomBrakeId) identifiers.push_back(frame.id());
  }
  ASSERT_GE(identifiers.size(), 4u);
  for (size_t i = 0; i < identifiers.size(); ++i) {
    EXPECT_EQ(identifiers[i], i % 2 == 0 ? kMicomSpeedSource : kMicomBrakeId) << i;
  }
  ExpectPace(ticks, TickAfter(ticks, reads.back()), SerialMicomTx::kHandshakeTickMs);
  EXPECT_EQ(FramesOf(kMicomSpeedSource)[0].bytes, "55 AA 03 01 00 00 03 16 00 00 00 00 00 00 00 1C 0F");
  EXPECT_EQ(FramesOf(kMicomBrakeId)[0].bytes, "55 AA 0E 00 00 03 29 00 00 00 00 00 00 00 00 39 0F");
}

TEST_F(SerialMicomTxTest, AcknowledgedIdentifiersLeadToAKeepAliveAndAKickEveryTwoSeconds) {
  StartPeer({"--version", "2.0", "--ack-baud", "--ack-ids", "--stray"});
  StartLink();
  ASSERT_TRUE(WaitUntil([&] { return root.ReadFile("/.board/micom-peer.log").find("55 AA 05") != std::string::npos; }));
  // Turn signals from CAN by default: speed mode 2.
  EXPECT_EQ(FramesOf(kMicomSpeedSource)[0].bytes, "55 AA 03 02 00 00 03 16 00 00 00 00 00 00 00 1D 0F");
  const size_t handshake = FramesOf(kMicomKeepAlive).size();
  ASSERT_TRUE(WaitForFrames(kMicomKeepAlive, handshake + 4));
  // Every keep-alive is followed by a kick (the frame goes out first, so
  // the kick of the last one seen may still be on its way).
  const std::vector<Sent> keepAlives = FramesOf(kMicomKeepAlive);
  const long sent = static_cast<long>(keepAlives.size());
  EXPECT_TRUE(WaitUntil([&] { return Kicks() >= sent; })) << Kicks() << " kicks, " << sent << " keep-alives";
  // Steady since the acknowledgement (the last read): a tick every 2 s.
  const std::vector<ProbeTx::Tick> ticks = link->Ticks();
  const size_t steadyTick = TickAfter(ticks, link->Reads().back());
  ASSERT_LE(steadyTick + 3, ticks.size());
  ExpectPace(ticks, steadyTick, SerialMicomTx::kSteadyTickMs);
  // Nothing but keep-alives once steady.
  const std::vector<Sent> frames = Frames();
  const double steady = keepAlives[handshake].at;
  for (const Sent& frame : frames) {
    if (frame.at > steady) {
      EXPECT_EQ(frame.id(), kMicomKeepAlive) << frame.bytes;
    }
  }

  // Shut-down's suppression stops the keep-alive frames; the kicks go on.
  link->stop_watchdog(true);
  const size_t before = FramesOf(kMicomKeepAlive).size();
  const long kicksBefore = Kicks();
  ASSERT_TRUE(WaitUntil([&] { return Kicks() >= kicksBefore + 2; }));
  EXPECT_LE(FramesOf(kMicomKeepAlive).size(), before + 1);  // one may have been on its way
}

TEST_F(SerialMicomTxTest, APeerTalkingEveryHalfSecondStillGetsKeepAlivesAndTheWatchdogKicks) {
  StartPeer({"--version", "1.0", "--every", "500"});
  StartLink();
  ASSERT_TRUE(WaitUntil([&] { return FramesOf(kMicomKeepAlive).size() >= 5; }));
  const std::vector<Sent> keepAlives = FramesOf(kMicomKeepAlive);
  for (size_t i = 1; i < keepAlives.size(); ++i) {
    const double gap = keepAlives[i].at - keepAlives[i - 1].at;
    EXPECT_LE(gap, 2.0 + 0.5 + 1.0) << "a frame each 500 ms is the handler's next chance after 2 s";
  }
  // The watchdog is kicked on its own schedule: on a loaded machine its fifth
  // kick can come just after the fifth keep-alive.
  EXPECT_TRUE(WaitUntil([&] { return Kicks() >= 5; })) << Kicks();
}

TEST_F(SerialMicomTxTest, AFrameOfAnotherIdIsIgnored) {
  StartPeer({"--version", "1.0", "--version-id", "8"});
  StartLink();
  ASSERT_TRUE(WaitForFrames(kMicomVersion, 12));
  EXPECT_TRUE(FramesOf(kMicomCanBaudRate).empty());
  int major = -1;
  int minor = -1;
  SharedManager::Board()->GetMicomVersion(major, minor);
  EXPECT_EQ(major, 0);
}

class SerialMicomTxFactoryTest : public SerialMicomTxTest {
 protected:
  SerialMicomTxFactoryTest() : SerialMicomTxTest({"--serial", ""}) {}
};

TEST_F(SerialMicomTxFactoryTest, FactoryModeSendsTheTestSpeedVersionAndSuperCapEveryTwoSeconds) {
  // A silent peer: nothing it says holds the tick off.
  StartPeer({});
  StartLink();
  ASSERT_TRUE(WaitForFrames(kMicomSuperCap, 3));
  EXPECT_EQ(FramesOf(kMicomSpeedSource)[0].bytes, "55 AA 03 01 00 00 03 16 00 00 00 00 00 00 00 1C 0F");
  // No handshake: every tick, from the first, is the 2 s one.
  ExpectPace(link->Ticks(), 0, SerialMicomTx::kSteadyTickMs);
  EXPECT_GE(FramesOf(kMicomVersion).size(), 2u);
  EXPECT_TRUE(FramesOf(kMicomCanBaudRate).empty());
}

}  // namespace
