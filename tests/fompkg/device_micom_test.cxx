// The CAN path's micro-controller link against a pseudo-terminal linked as
// the root's /dev/ttyVMS0, on a driven clock: the handshake with a silent
// and with an answering peer, then the power-information requests; 'T'
// frames reach the shared state board; messages become commands; the
// super-capacitor cut reaches the board driver.
#include "fompkg/device_micom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fompkg/mpkg.h"

#include "main/kora/base/singleton.h"
#include "main/kora/device/vexar_module.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace fompkg {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

class RecordingService : public MicomService {
 public:
  void PowerOff() override { ++powerOffs; }
  int powerOffs = 0;
};

Bytes UFrame(uint8_t type, const Bytes& payload) {
  return micom_packet::FromMicom(type, payload.data(), payload.size());
}

// The commands in what the link wrote ('W' 'V' '3' command high low '_').
std::vector<int> Commands(const Bytes& written) {
  std::vector<int> commands;
  for (size_t i = 0; i + 7 <= written.size(); ++i) {
    if (written[i] == 'W' && written[i + 1] == 'V' && written[i + 2] == '3' && written[i + 6] == '_') {
      commands.push_back(written[i + 3]);
      i += 6;
    }
  }
  return commands;
}

class DeviceMicomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.Link(root.Path(Micom::kPort)));
    ASSERT_TRUE(::Singleton<SharedManager>::Instance()->Init());
    board = SharedManager::Board();
    micom = new DeviceMicom(clock, service);
    ASSERT_GE(micom->Open(Micom::kPort), 0);
  }
  void TearDown() override {
    micom.clear();
    ::Singleton<SharedManager>::Destroy();
  }
  // Passes of the thread loop every 100 ms for `ms`; the commands written
  // with the time (ms from the start) of each.
  std::vector<std::pair<long, int>> Run(long ms) {
    std::vector<std::pair<long, int>> sent;
    for (long t = 0; t < ms; t += 100) {
      micom->ProcessMicom();
      for (int command : Commands(pty.ReadAvailable())) sent.push_back({elapsed, command});
      clock.Advance(milliseconds(100));
      elapsed += 100;
    }
    return sent;
  }
  // Writes the frames and lets the link read them.
  void Answer(const Bytes& frames, const std::function<bool()>& arrived) {
    ASSERT_TRUE(pty.Write(frames));
    ASSERT_TRUE(WaitUntil([&] {
      micom->PutPacket();
      return arrived();
    }));
  }

  TestRoot root;
  PtyPair pty;
  FakeClock clock;
  RecordingService service;
  android::sp<DeviceMicom> micom;
  SharedData* board = nullptr;
  long elapsed = 0;
};

TEST_F(DeviceMicomTest, SilentPeerGetsFiveTriesPerStepThenPowerRequests) {
  LogCapture log;
  const auto sent = Run(16000);
  std::vector<std::pair<long, int>> expected;
  long t = 0;
  for (int command : {0, 10, 8, 14}) {
    for (int i = 0; i < 5; ++i, t += 500) expected.push_back({t, command});
    t += 100;  // the next pass moves on
  }
  t -= 100;
  // The super-capacitor step is done at once outside factory mode; the
  // steady state asks for power information every 2 s.
  for (t += 200; t < 16000; t += 2000) expected.push_back({t, 4});
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(log.Count("FOMicom:ProcessMicom:"), 20);
  EXPECT_EQ(log.Count("CMD_REQ_VERSION TIMEOUT"), 5);
  EXPECT_EQ(micom->handshakeState(), Micom::kSteadyState);
}

TEST_F(DeviceMicomTest, AnsweringPeerCompletesTheHandshake) {
  Run(100);  // version requested
  Answer(UFrame('S', {0x01, 0x04, 20}), [&] { return micom->version() == 0x0104; });
  EXPECT_EQ(micom->firmwarePosition(), 20);
  int major = 0, minor = 0;
  board->GetMicomVersion(major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 4);
  Run(200);  // serial requested
  Answer(UFrame('[', {}), [] { return true; });
  Run(200);
  Answer(UFrame('W', {26, 12, 13, 9, 30, 0}), [] { return true; });
  Run(200);
  Answer(UFrame(']', {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}), [&] { return micom->mcuType() == 2; });
  const auto sent = Run(400);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().second, 4);
  EXPECT_EQ(micom->handshakeState(), Micom::kSteadyState);

  Answer(UFrame('Z', {42}), [&] { return micom->superCap() == 42; });
  EXPECT_EQ(board->GetSuperCapVolt(), 42u);
  // 'T': ignition on, 11200 mV measured (little-endian), main power present.
  Answer(UFrame('T', {1, 0xC0, 0x2B, 0, 0}), [&] { return board->PowerVoltage.load() == 1200u; });
  EXPECT_EQ(board->Ignition.load(), 1);
}

TEST_F(DeviceMicomTest, MessagesBecomeCommands) {
  struct Case {
    int message;
    Bytes frame;
  };
  const Case cases[] = {
      {DeviceMicom::kMsgSleepVoltage, {'W', 'V', '3', 3, 0x27, 0xD8, '_'}},
      {DeviceMicom::kMsgCommand11, {'W', 'V', '3', 11, 0, 0, '_'}},
      {DeviceMicom::kMsgCommandReboot, {'W', 'V', '3', 6, 0, 0, '_'}},
      {DeviceMicom::kMsgCommandTransferReboot, {'W', 'V', '3', 13, 0, 0, '_'}},
  };
  for (const Case& c : cases) {
    micom->onMessage(c.message);
    EXPECT_EQ(pty.ReadAvailable(), c.frame) << c.message;
  }
  micom->onMessage(DeviceMicom::kMsgTime);
  // FakeClock's wall time: 2026-01-01 00:00:00 UTC.
  EXPECT_EQ(pty.ReadAvailable(), (Bytes{'W', 'X', '6', 26, 1, 1, 0, 0, 0, '_'}));
}

TEST_F(DeviceMicomTest, SuperCapOffReachesTheBoardDriver) {
  ASSERT_EQ(Module_Open(), 0);
  LogCapture log;
  const auto before = clock.SteadyNow();
  micom->SuperCapOff(3000);
  Module_Close();
  EXPECT_EQ(clock.SteadyNow() - before, milliseconds(3000));
  EXPECT_EQ(log.Count("Super Cap Off 3000"), 1);
  EXPECT_NE(root.ReadFile("/dev/vexar").find("0x00004D0C\n"), std::string::npos);
}

}  // namespace
}  // namespace fompkg

namespace fompkg {
namespace {

// The link stopped and started again around an image write, many times,
// while the micro-controller keeps sending 'T' frames: each stop ends the
// thread with its port closed; each start reads on, so the power
// information keeps reaching the board. Singletons: in a child.
TEST(DeviceMicomThreadTest, StopAndStartWhileFramesFlow) {
  TestRoot root;
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.Link(root.Path(Micom::kPort)));
  ASSERT_TRUE(::Singleton<SharedManager>::Instance()->Init());
  ChildProcess child;
  ASSERT_TRUE(child.Start([&] {
    SharedData* board = SharedManager::Board();
    mpkgMicomStart();
    DeviceMicom& micom = android::Singleton<DeviceMicom>::getInstance();
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> mv{11200};
    std::thread peer([&] {
      while (!stop.load()) {
        const uint16_t value = mv.load();
        pty.Write(UFrame('T', {1, static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8), 0, 0}));
        pty.ReadAvailable();  // what the link writes is not looked at here
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
    for (int i = 0; i < 30; ++i) {
      mpkgImgUpdate(false);
      EXPECT_FALSE(micom.isRunning()) << i;
      EXPECT_FALSE(micom.IsOpen()) << i;
      mpkgImgUpdate(true);
      if (i % 2 == 1) {
        // At once again, before the new run may have its looper.
        mpkgImgUpdate(false);
        EXPECT_FALSE(micom.isRunning()) << i;
        mpkgImgUpdate(true);
      }
      const uint16_t value = static_cast<uint16_t>(11000 + i * 10);
      mv.store(value);
      const unsigned expected = (value + 800u) / 10u;
      EXPECT_TRUE(WaitUntil([&] { return board->PowerVoltage.load() == expected; })) << i;
    }
    stop.store(true);
    peer.join();
    mpkgImgUpdate(false);
  }));
  const auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  ::Singleton<SharedManager>::Destroy();
}

}  // namespace
}  // namespace fompkg
