// The receive link on a pseudo-terminal linked as the root's /dev/ttyS3:
// relayed CAN frames, written whole or byte by byte from any point of the
// stream, reach the shared state board; a silent line raises the CAN
// time-out diagnosis and data that comes back afterwards one reboot request.
#include "main/kora/serial/serial_micom_rx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/serial/vehicle_link_service.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Stamp = std::chrono::steady_clock::time_point;

// The service calls of the link; a diagnosis is stamped with the start of
// the link's tick that raised it (see StampedRx).
class RecordingService : public VehicleLinkService {
 public:
  void SetDiagnosisFlag(uint32_t bits) override {
    std::lock_guard<std::mutex> lock(mLock);
    mDiagnoses.push_back({tickStarted, bits});
  }
  void RequestReboot() override {
    std::lock_guard<std::mutex> lock(mLock);
    ++mReboots;
  }
  std::vector<std::pair<Stamp, uint32_t>> Diagnoses() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mDiagnoses;
  }
  int Reboots() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mReboots;
  }

 private:
  mutable std::mutex mLock;
  std::vector<std::pair<Stamp, uint32_t>> mDiagnoses;
  int mReboots = 0;

 public:
  // Set by the link's worker as a tick begins; read by it in the tick.
  Stamp tickStarted;
};

// The receive link with its ticks stamped at the start of the deadline's
// handler, before it reads the clock for the next deadline: the gap between
// two ticks' stamps is never shorter than the delay the first asked for,
// however late the worker runs.
class StampedRx : public SerialMicomRx {
 public:
  explicit StampedRx(RecordingService& service) : SerialMicomRx(service), mService(service) {}
  ~StampedRx() override { Stop(); }

 protected:
  void CheckDeadline(const boost::system::error_code& error) override {
    mService.tickStarted = std::chrono::steady_clock::now();
    SerialMicomRx::CheckDeadline(error);
  }

 private:
  RecordingService& mService;
};

std::vector<uint8_t> Relay(uint8_t id, uint32_t canId, std::vector<uint8_t> data) {
  std::vector<uint8_t> frame = {0x55, 0xAA, id};
  frame.resize(17, 0);
  bytecodec::PutBe32(frame.data() + 3, canId);
  for (size_t i = 0; i < data.size() && i < 8; ++i) frame[7 + i] = data[i];
  frame[15] = bytecodec::Sum8(frame.data(), 15);
  frame[16] = 0x0F;
  return frame;
}

std::vector<uint8_t> Repeat(const std::vector<uint8_t>& frame, int times) {
  std::vector<uint8_t> stream;
  for (int i = 0; i < times; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
  return stream;
}

std::vector<uint8_t> Cat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> stream;
  for (const auto& part : parts) stream.insert(stream.end(), part.begin(), part.end());
  return stream;
}

class SerialMicomRxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.Link(root.Path("/dev/ttyS3")));
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    board = SharedManager::Board();
    conf = ConfigManager::Instance()->GetCalibConf();
    conf->Speed.Signal = 0;
  }
  void TearDown() override {
    link.reset();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }
  void StartLink() {
    link = std::make_unique<StampedRx>(service);
    started = std::chrono::steady_clock::now();
    ASSERT_EQ(link->Start(), 1);
  }
  // Writes the stream whole or a byte at a time.
  void Send(const std::vector<uint8_t>& stream, bool byteByByte) {
    if (!byteByByte) {
      ASSERT_TRUE(pty.Write(stream));
      return;
    }
    for (uint8_t byte : stream) ASSERT_TRUE(pty.Write({byte}));
  }

  TestRoot root;
  PtyPair pty;
  RecordingService service;
  std::unique_ptr<StampedRx> link;
  SharedData* board = nullptr;
  calib_conf* conf = nullptr;
  Stamp started;
};

TEST_F(SerialMicomRxTest, RelayedFramesReachTheBoardFromAnyPointOfTheStream) {
  const std::vector<uint8_t> speed60 = Relay(0x01, 0x316, {0, 0, 0, 0, 0, 0, 60, 0});
  const std::vector<uint8_t> trap = Relay(0x01, 0x316, {0, 0, 0, 0, 0, 0, 0xF6, 0});
  ASSERT_EQ(trap[15], 0x0F);
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
  };
  const std::vector<uint8_t> midFrame(speed60.begin() + 5, speed60.end());
  const Case cases[] = {
      {"from mid-frame", Cat({midFrame, Repeat(speed60, 4)})},
      {"a checksum 0x0F first", Cat({std::vector<uint8_t>(trap.begin() + 2, trap.end()), trap, Repeat(speed60, 4)})},
  };
  StartLink();
  for (bool byteByByte : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", whole"));
      board->SetSpeed(0);
      Send(c.stream, byteByByte);
      EXPECT_TRUE(WaitUntil([&] { return board->GetSpeed() == 60; }));
      // A stray byte between frames throws the reader out of step for a
      // frame or two, not for good.
      Send({0x42}, false);
    }
  }
}

TEST_F(SerialMicomRxTest, FrameIdsAndSignalsByTheSettings) {
  conf->CAN.Brake = {10, 0x329, 1, 4, true, 60, {}};
  conf->CAN.RPM = {10, 0x280, 2, 0x280, 3, 5000, 0, {}};
  StartLink();
  ASSERT_TRUE(pty.Write(Cat({Relay(0x01, 0x316, {0, 0, 0, 0, 0, 0, 60, 0}), Relay(0x01, 0x316, {0, 0, 0, 0, 0, 0, 60, 0})})));
  ASSERT_TRUE(WaitUntil([&] { return board->GetSpeed() == 60; }));
  EXPECT_FALSE(board->GetLeft_RightSig());

  // id 0x23 (low nibble 3) is not a relayed frame; 0x21 (1) and 0x02 are.
  ASSERT_TRUE(pty.Write(Cat({Relay(0x23, 0x316, {0, 0, 0, 0, 0, 0, 99, 0}), Relay(0x21, 0x690, {0, 0, 0, 0x01}),
                             Relay(0x02, 0x329, {0, 0x10}), Relay(0x21, 0x280, {0, 0, 0x1F, 0x40})})));
  ASSERT_TRUE(WaitUntil([&] { return board->GetRpm() == 2000; }));
  EXPECT_EQ(board->GetSpeed(), 60u);
  EXPECT_TRUE(board->GetLeftTurnSignal());
  EXPECT_TRUE(board->GetRightTurnSignal());
  EXPECT_TRUE(board->GetLeft_RightSig());
  EXPECT_TRUE(board->GetBrakeSignal());

  // With Speed.Signal 1 the vehicle's speed is the secondary one (read live).
  conf->Speed.Signal = 1;
  ASSERT_TRUE(pty.Write(Relay(0x01, 0x316, {0, 0, 0, 0, 0, 0, 30, 0})));
  EXPECT_TRUE(WaitUntil([&] { return board->GetSubSpeed() == 30; }));
  EXPECT_EQ(board->GetSpeed(), 60u);

  // Settings changed on the way are taken on the next read; an unusable
  // one leaves its signal as it was.
  conf->CAN.Brake.PosBit = 9;
  ASSERT_TRUE(pty.Write(Cat({Relay(0x02, 0x329, {0, 0x00}), Relay(0x21, 0x280, {0, 0, 0x00, 0x40})})));
  ASSERT_TRUE(WaitUntil([&] { return board->GetRpm() == 16; }));
  EXPECT_TRUE(board->GetBrakeSignal());
}

TEST_F(SerialMicomRxTest, ASilentLineRaisesTheCanTimeOutAndReturningDataOneReboot) {
  LogCapture log;
  StartLink();
  ASSERT_TRUE(WaitUntil([&] { return service.Diagnoses().size() >= 2; }));
  const auto diagnoses = service.Diagnoses();
  EXPECT_EQ(diagnoses[0].second, SerialMicomRx::kCanTimeoutDiagnosis);
  EXPECT_GE(diagnoses[0].first - started, milliseconds(SerialMicomRx::kReadTimeoutMs));
  const auto second = diagnoses[1].first - diagnoses[0].first;
  EXPECT_GE(second, milliseconds(SerialMicomRx::kSilenceCheckMs));
  EXPECT_LT(second, milliseconds(SerialMicomRx::kReadTimeoutMs)) << "the silence check's own pace, not the read time-out";
  // The line follows the diagnosis it tells of.
  EXPECT_TRUE(WaitUntil(
      [&] { return log.Count("serial/serial_micom_rx:OnTimeout:131: error: CAN ERROR!!!(TIME OUT)") >= 2; }));

  // 101 frames after it: one reboot request, however many frames follow.
  const std::vector<uint8_t> speed = Relay(0x01, 0x316, {0, 0, 0, 0, 0, 0, 50, 0});
  ASSERT_TRUE(pty.Write(Repeat(speed, 100)));
  ASSERT_TRUE(WaitUntil([&] { return board->GetSpeed() == 50; }));
  EXPECT_EQ(service.Reboots(), 0);
  ASSERT_TRUE(pty.Write(Repeat(speed, 30)));
  ASSERT_TRUE(WaitUntil([&] { return service.Reboots() == 1; }));
  ASSERT_TRUE(pty.Write(Repeat(speed, 30)));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(service.Reboots(), 1);
}

}  // namespace
