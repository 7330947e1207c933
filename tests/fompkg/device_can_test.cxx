// The CAN link on the simulated bus of a test root: frames from another
// member decoded into the shared state board through the socket's receive
// filter, status frames read back by a member, their pacing on a driven
// clock, the silent-bus diagnosis and the reboot once data returns, and the
// thread itself with a settings refresh handed over by message.
#include "fompkg/device_can.h"

#include <gtest/gtest.h>
#include <linux/can.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace fompkg {
namespace {

using std::chrono::milliseconds;

// Records each diagnosis and reboot request from the device. The mutex is there for the device's
// thread in ThreadDecodesAndRefreshesByMessage; the other tests read the fields on the calling
// thread after the calls return.
class RecordingService : public VehicleLinkService {
 public:
  void SetDiagnosisFlag(uint32_t bits) override {
    std::lock_guard<std::mutex> lock(mLock);
    diagnoses.push_back(bits);
  }
  void RequestReboot() override {
    std::lock_guard<std::mutex> lock(mLock);
    ++reboots;
  }
  std::mutex mLock;
  std::vector<uint32_t> diagnoses;
  int reboots = 0;
};

constexpr uint32_t kSpeedId = 0x316;
// Above 0x7FF, so it needs a 29-bit extended identifier; the other three fit in 11 bits.
constexpr uint32_t kBeltId = 0x18FEF100;
constexpr uint32_t kRpmId = 0x280;
constexpr uint32_t kBrakeId = 0x329;

// A classic (16-byte) or FD (72-byte) kernel record.
std::vector<uint8_t> Record(canid_t id, std::vector<uint8_t> data, bool fd = false) {
  // CAN_MTU is 16 and CANFD_MTU is 72 bytes. The layout follows the kernel's frame: the identifier
  // in bytes 0 to 3, the length in byte 4, and the data from byte 8.
  std::vector<uint8_t> record(fd ? CANFD_MTU : CAN_MTU, 0);
  // Copied in host byte order, as the kernel's can_id field is, so a flag such as CAN_EFF_FLAG
  // travels with it.
  std::memcpy(record.data(), &id, sizeof(id));
  record[4] = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(record.data() + 8, data.data(), data.size());
  return record;
}

// Speed 60 km/h in data byte 6 (factor 5000, no low byte).
std::vector<uint8_t> Speed60(bool fd = false) { return Record(kSpeedId, {0, 0, 0, 0, 0, 0, 60, 0}, fd); }

class DeviceCanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulated can0 interface inside the test root; the device and the listener both open it.
    bus = root.path() + CanSocket::kBusFolder + "/can0";
    std::filesystem::create_directories(bus);
    // 16 is the classic record size, so FD frames are off unless a test raises the value to 72.
    SetMtu(16);
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    board = SharedManager::Board();
    conf = ConfigManager::Instance()->GetCalibConf();
    // Marks the calibration as saved; with MAGIC 0 (UnsavedCalibrationCountsNoFrames), received
    // frames are not counted.
    conf->MAGIC = static_cast<int32_t>(DeviceCan::kCalibSavedMagic);
    conf->Speed.Signal = 0;
    _CAN_DATA& can = conf->CAN;
    can.Speed.Type = 10;
    can.Speed.Mid = kSpeedId;
    can.Speed.Mpos = 6;
    // Lpos 8 is past the last data byte (7), so the speed is taken from byte 6 alone.
    can.Speed.Lpos = 8;
    can.Speed.Factor = 5000;
    can.Speed.Base = 0;
    can.RPM.Type = 10;
    can.RPM.Mid = kRpmId;
    can.RPM.Mpos = 0;
    can.RPM.Lpos = 1;
    // With Factor 1250 the bytes 0x0B, 0xB8 (3000) decode to 3000 rpm; with 625 they decode to
    // 6000.
    can.RPM.Factor = 1250;
    // Frame 0x390: data {0, 0, 0x01} sets the left signal and leaves the right one clear.
    can.Left = {10, 0x390, 2, 0, true, 0, {}};
    can.Right = {10, 0x390, 2, 1, true, 0, {}};
    // Frame kBrakeId: data {0, 0x10} turns the brake on. Frame kBeltId: 0x04 in byte 3 turns the
    // belt off, because its active value is false.
    can.Brake = {10, static_cast<int32_t>(kBrakeId), 1, 4, true, 0, {}};
    can.SeatBelt = {10, static_cast<int32_t>(kBeltId), 3, 2, false, 0, {}};
    can.can_tx_en = true;
    // The status pair goes out as 0x700, then 0x701.
    can.can_tx_id1 = 0x700;
    can.can_tx_id2 = 0x701;
    // Enables drowsiness, which is why the status frames' data[0] is 0x01.
    conf->DSM.Drowsiness.Enable = 1;
  }
  void TearDown() override {
    // The device is released before the singletons it was built against are destroyed.
    device.clear();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  void SetMtu(int mtu) { std::ofstream(bus + "/mtu") << mtu << "\n"; }

  // Uses the driven clock and the recording service, so the pacing and the diagnoses are under the
  // test's control.
  void MakeDevice() { device = new DeviceCan(clock, service); }

  // A member of the bus that reads what the device sends.
  void JoinListener() {
    ASSERT_TRUE(listener.Open("can0"));
    // The listener takes FD frames, so it can read the 72-byte status frames as well as the
    // 16-byte ones.
    ASSERT_TRUE(listener.EnableFdFrames());
    ASSERT_TRUE(listener.Bind());
  }
  // The status frames the listener has (each with its record size).
  std::vector<std::pair<size_t, canfd_frame>> Sent() {
    std::vector<std::pair<size_t, canfd_frame>> frames;
    canfd_frame frame;
    ssize_t size;
    while ((size = listener.Receive(&frame)) > 0) frames.push_back({static_cast<size_t>(size), frame});
    return frames;
  }
  // Goes straight to the decoder, bypassing the socket and its filter, and asserts that the record
  // was accepted.
  void Feed(const std::vector<uint8_t>& record) { ASSERT_TRUE(device->HandleRecord(record.data(), record.size())); }

  TestRoot root;
  std::string bus;
  FakeClock clock;
  RecordingService service;
  android::sp<DeviceCan> device;
  CanSocket listener;
  SharedData* board = nullptr;
  calib_conf* conf = nullptr;
};

TEST_F(DeviceCanTest, SignalsReachTheBoard) {
  MakeDevice();
  Feed(Speed60());
  EXPECT_EQ(board->GetSpeed(), 60u);
  Feed(Record(kRpmId, {0x0B, 0xB8}));  // 3000 rpm
  EXPECT_EQ(board->GetRpm(), 3000u);
  Feed(Record(0x390, {0, 0, 0x01}));
  EXPECT_TRUE(board->GetLeftTurnSignal());
  EXPECT_FALSE(board->GetRightTurnSignal());
  Feed(Record(kBrakeId, {0, 0x10}));
  EXPECT_TRUE(board->GetBrakeSignal());
  // The belt is on while its bit is clear (active value 0); the frame
  // carries the extended flag, cleared before the comparison.
  Feed(Record(kBeltId | CAN_EFF_FLAG, {0, 0, 0, 0x00}));
  EXPECT_TRUE(board->GetSeatbeltSignal());
  Feed(Record(kBeltId | CAN_EFF_FLAG, {0, 0, 0, 0x04}));
  EXPECT_FALSE(board->GetSeatbeltSignal());

  // The speed as the secondary one; then a Geotab back-end that supplies it.
  conf->Speed.Signal = 1;
  Feed(Record(kSpeedId, {0, 0, 0, 0, 0, 0, 30, 0}));
  EXPECT_EQ(board->GetSubSpeed(), 30u);
  EXPECT_EQ(board->GetSpeed(), 60u);
  conf->Speed.Signal = 0;
  // While the Geotab back-end supplies them, the speed and rpm frames are ignored: 90 and 16
  // (0x0010) are not taken.
  board->SetUseGeotap(DeviceCan::kGeotabSuppliesSpeed);
  Feed(Record(kSpeedId, {0, 0, 0, 0, 0, 0, 90, 0}));
  Feed(Record(kRpmId, {0x00, 0x10}));
  EXPECT_EQ(board->GetSpeed(), 60u);
  EXPECT_EQ(board->GetRpm(), 3000u);
}

TEST_F(DeviceCanTest, BytesPastTheFrameLengthAreNotTaken) {
  MakeDevice();
  board->SetSpeed(7);
  // Byte 6 lies beyond a length of 2, so the speed keeps the 7 set above.
  Feed(Record(kSpeedId, {0, 0}));  // DLC 2, speed in byte 6
  EXPECT_EQ(board->GetSpeed(), 7u);
  board->SetBrakeSignal(true);
  Feed(Record(kBrakeId, {}));  // DLC 0: the brake byte is missing
  EXPECT_TRUE(board->GetBrakeSignal());
  // The rpm needs bytes 0 and 1; with only one byte it is not decoded and stays 0.
  Feed(Record(kRpmId, {0x0B}));  // only the high byte
  EXPECT_EQ(board->GetRpm(), 0u);
  Feed(Record(kSpeedId, {0, 0, 0, 0, 0, 0, 60}));  // DLC 7 holds byte 6
  EXPECT_EQ(board->GetSpeed(), 60u);
}

TEST_F(DeviceCanTest, MalformedRecordsAreDropped) {
  MakeDevice();
  std::vector<uint8_t> tooLong = Speed60();
  // 9 exceeds the classic maximum of 8 data bytes; 65 exceeds FD's 64. Both are refused.
  tooLong[4] = 9;
  EXPECT_FALSE(device->HandleRecord(tooLong.data(), tooLong.size()));
  std::vector<uint8_t> fdTooLong = Speed60(true);
  fdTooLong[4] = 65;
  EXPECT_FALSE(device->HandleRecord(fdTooLong.data(), fdTooLong.size()));
  // 15 bytes are fewer than one 16-byte classic record.
  EXPECT_FALSE(device->HandleRecord(tooLong.data(), 15));
  EXPECT_EQ(board->GetSpeed(), 0u);
  // A full 64-byte FD frame is accepted, and byte 6 (60) gives the speed.
  std::vector<uint8_t> fd64 = Record(kSpeedId, std::vector<uint8_t>(64, 60), true);
  EXPECT_TRUE(device->HandleRecord(fd64.data(), fd64.size()));
  EXPECT_EQ(board->GetSpeed(), 60u);
}

TEST_F(DeviceCanTest, FilterTableFromTheSettings) {
  MakeDevice();
  // One entry per signal, in the order speed, left, right, brake, rpm, belt. The two turn signals
  // share 0x390, and that identifier is kept twice. 11-bit identifiers use mask 0x7FF; the belt's
  // 29-bit identifier uses 0x1FFFFFFF.
  const std::vector<std::pair<canid_t, canid_t>> expected = {
      {kSpeedId, 0x7FF}, {0x390, 0x7FF}, {0x390, 0x7FF}, {kBrakeId, 0x7FF}, {kRpmId, 0x7FF}, {kBeltId, 0x1FFFFFFF}};
  std::vector<std::pair<canid_t, canid_t>> table;
  for (const can_filter& f : device->filters()) table.push_back({f.can_id, f.can_mask});
  EXPECT_EQ(table, expected);
}

TEST_F(DeviceCanTest, SocketFilterTakesOnlyConfiguredFrames) {
  MakeDevice();
  ASSERT_TRUE(device->OpenBus());
  JoinListener();
  // 0x317 and kBeltId + 1 are not configured, so the socket filter drops them; the belt and speed
  // frames pass.
  for (const auto& record : {Record(0x317, {1}), Record((kBeltId + 1) | CAN_EFF_FLAG, {0, 0, 0, 0}),
                             Record(kBeltId | CAN_EFF_FLAG, {0, 0, 0, 0}), Speed60()}) {
    ASSERT_TRUE(listener.Send(record.data(), record.size()));
  }
  // The looper calls once per readable record; a filtered one never is.
  std::vector<canid_t> taken;
  canfd_frame frame;
  for (int i = 0; i < 4; ++i) {
    if (device->RecvSocketCanRaw(&frame) > 0) taken.push_back(frame.can_id);
  }
  // The belt's identifier arrives with its extended flag still set.
  EXPECT_EQ(taken, (std::vector<canid_t>{kBeltId | CAN_EFF_FLAG, kSpeedId}));
  EXPECT_EQ(board->GetSpeed(), 60u);
}

TEST_F(DeviceCanTest, StatusFramesFollowTheSpeedFrames) {
  struct Case {
    const char* name;
    int periodMs;
    int frames;
    bool txAllowed;
    bool speedId;
    size_t pairs;
  };
  // Frames are fed before the clock advances. For example, 50 frames 20 ms apart span 0 to 980 ms
  // and expect 9 pairs, and 4 frames 300 ms apart expect 3. Without permission to transmit, or
  // without a speed identifier, nothing is sent.
  const Case cases[] = {
      {"every 20 ms for a second", 20, 50, true, true, 9},
      {"every 300 ms", 300, 4, true, true, 3},
      {"transmission not allowed", 20, 50, false, true, 0},
      {"no speed identifier", 20, 50, true, false, 0},
  };
  for (const Case& c : cases) {
    // 0 means no speed identifier; the value is restored at the end of the case.
    if (!c.speedId) conf->CAN.Speed.Mid = 0;
    MakeDevice();
    ASSERT_TRUE(device->OpenBus()) << c.name;
    JoinListener();
    device->CanTxStart(c.txAllowed);
    board->SetPfid(0x20);
    std::vector<std::pair<size_t, canfd_frame>> sent;
    for (int i = 0; i < c.frames; ++i) {
      Feed(Speed60());
      clock.Advance(milliseconds(c.periodMs));
      const auto more = Sent();  // read as a member does, before its queue fills
      sent.insert(sent.end(), more.begin(), more.end());
    }
    // Each pair is 0x700 then 0x701, so the frame count is twice the number of pairs.
    ASSERT_EQ(sent.size(), 2 * c.pairs) << c.name;
    for (size_t i = 0; i < sent.size(); i += 2) {
      EXPECT_EQ(sent[i].first, CAN_MTU);
      EXPECT_EQ(sent[i].second.can_id, 0x700u) << c.name;
      EXPECT_EQ(sent[i].second.len, 8);
      EXPECT_EQ(sent[i].second.data[0], 0x01) << c.name;  // drowsiness
      EXPECT_EQ(sent[i + 1].second.can_id, 0x701u) << c.name;
    }
    // Closed and released so that the next case opens the bus and a fresh device again.
    listener.Close();
    device.clear();
    conf->CAN.Speed.Mid = kSpeedId;
  }
}

TEST_F(DeviceCanTest, AfterAnFdFrameTheStatusFramesAreFd) {
  // 72 lets the interface carry FD frames.
  SetMtu(72);
  conf->CAN.can_tx_id1 = 0x18FF1234;
  conf->CAN.can_tx_id2 = 0x100;
  MakeDevice();
  ASSERT_TRUE(device->OpenBus());
  JoinListener();
  device->CanTxStart(true);
  Feed(Speed60());
  clock.Advance(milliseconds(100));
  Feed(Speed60());
  clock.Advance(milliseconds(100));
  // The first two speed frames are classic and give a classic pair (sent[0]); after this FD frame,
  // the next pair is sent as FD.
  Feed(Speed60(true));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].first, CAN_MTU);
  EXPECT_EQ(sent[2].first, CANFD_MTU);
  EXPECT_EQ(sent[3].first, CANFD_MTU);
  // Every frame carries the extended flag, including the one for 0x100.
  for (const auto& frame : sent) EXPECT_NE(frame.second.can_id & CAN_EFF_FLAG, 0u);
  EXPECT_EQ(sent[2].second.can_id, 0x18FF1234u | CAN_EFF_FLAG);
  EXPECT_EQ(sent[3].second.can_id, 0x100u | CAN_EFF_FLAG);
}

TEST_F(DeviceCanTest, OversizedTransmitIdIsNotSentAndSaidOnce) {
  // 0x20000000 is one past the largest 29-bit identifier, 0x1FFFFFFF.
  conf->CAN.can_tx_id2 = 0x20000000;
  MakeDevice();
  ASSERT_TRUE(device->OpenBus());
  JoinListener();
  device->CanTxStart(true);
  LogCapture log;
  for (int i = 0; i < 4; ++i) {
    Feed(Speed60());
    clock.Advance(milliseconds(100));
  }
  const auto sent = Sent();
  // Four frames 100 ms apart give 3 sends, each with only 0x700; the log line about the unusable
  // identifier appears once.
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& frame : sent) EXPECT_EQ(frame.second.can_id, 0x700u);
  EXPECT_EQ(log.Count("CAN Tx ID 20000000 does not fit 29 bits"), 1);
}

TEST_F(DeviceCanTest, SilentBusThenDataThenOneReboot) {
  MakeDevice();
  LogCapture log;
  // One poll short of kSilentPolls: nothing is reported yet.
  for (int i = 0; i < DeviceCan::kSilentPolls - 1; ++i) device->onTimeOut();
  EXPECT_TRUE(service.diagnoses.empty());
  device->onTimeOut();
  // The poll above reaches the limit and reports. The 20 after it must not report again, so
  // exactly one diagnosis is recorded.
  for (int i = 0; i < 20; ++i) device->onTimeOut();
  EXPECT_EQ(service.diagnoses, std::vector<uint32_t>{16});
  EXPECT_EQ(log.Count("device_can:onTimeOut:811: error: CAN ERROR!!!(TIME OUT) 102"), 1);

  for (int i = 0; i < 100; ++i) Feed(Speed60());
  EXPECT_EQ(service.reboots, 0);
  // 100 frames after the timeout bring no reboot; 150 in all bring exactly one.
  for (int i = 0; i < 50; ++i) Feed(Speed60());
  EXPECT_EQ(service.reboots, 1);
}

TEST_F(DeviceCanTest, CalibrationLoginClearsTheTimeout) {
  MakeDevice();
  for (int i = 0; i < DeviceCan::kSilentPolls; ++i) device->onTimeOut();
  ASSERT_TRUE(device->TimeoutReported());
  // With the calibration login set, the returning data clears the timeout instead of rebooting,
  // and logs once.
  board->SetCalibLogin(true);
  LogCapture log;
  for (int i = 0; i < 150; ++i) Feed(Speed60());
  EXPECT_EQ(service.reboots, 0);
  EXPECT_FALSE(device->TimeoutReported());
  EXPECT_EQ(log.Count("is Calib Save !"), 1);
}

TEST_F(DeviceCanTest, UnsavedCalibrationCountsNoFrames) {
  conf->MAGIC = 0;
  MakeDevice();
  for (int i = 0; i < 50; ++i) {
    Feed(Speed60());
    // Frames do not count while the calibration is unsaved, so interleaving them with polls does
    // not stop the diagnosis.
    device->onTimeOut();
  }
  for (int i = 0; i < 60; ++i) device->onTimeOut();
  EXPECT_EQ(service.diagnoses, std::vector<uint32_t>{16});
}

TEST_F(DeviceCanTest, FactorsFromOtherThreadsApplyToTheNextFrame) {
  MakeDevice();
  conf->CAN.Speed.Factor = 10000;  // half the speed
  conf->CAN.RPM.Factor = 625;      // twice the engine speed
  // The factors are read again only through these calls; the next frames use them: 60 becomes 30,
  // and 3000 becomes 6000.
  device->SetSpeedFactor();
  device->SetRpmFactor();
  Feed(Speed60());
  EXPECT_EQ(board->GetSpeed(), 30u);
  Feed(Record(kRpmId, {0x0B, 0xB8}));
  EXPECT_EQ(board->GetRpm(), 6000u);
  // A factor that cannot be used leaves the signal unconfigured.
  conf->CAN.Speed.Factor = 0;
  device->SetSpeedFactor();
  board->SetSpeed(5);
  Feed(Speed60());
  EXPECT_EQ(board->GetSpeed(), 5u);
}

TEST_F(DeviceCanTest, ThreadDecodesAndRefreshesByMessage) {
  // A real thread on the system clock, unlike the other tests.
  device = new DeviceCan(Clock::System(), service);
  ASSERT_EQ(device->run("DeviceCan"), android::NO_ERROR);
  // Waits until the socket is open and the looper has something registered, so frames sent after
  // this are read.
  ASSERT_TRUE(WaitUntil([&] { return device->SocketOpen() && !device->LooperEmpty(); }));
  JoinListener();
  const auto send = [&](const std::vector<uint8_t>& record) {
    ASSERT_TRUE(listener.Send(record.data(), record.size()));
  };
  send(Speed60());
  EXPECT_TRUE(WaitUntil([&] { return board->GetSpeed() == 60u; }));

  // A new speed identifier: filtered out until the refresh, then decoded.
  conf->CAN.Speed.Mid = 0x123;
  // The new identifier is not in the socket filter yet, so the 80 frame is dropped; the refresh
  // message rebuilds the filter, and the 90 frame gets through.
  send(Record(0x123, {0, 0, 0, 0, 0, 0, 80, 0}));
  device->SendMessage(DeviceCan::kRefreshMessage);
  send(Record(0x123, {0, 0, 0, 0, 0, 0, 90, 0}));
  EXPECT_TRUE(WaitUntil([&] { return board->GetSpeed() == 90u; }));

  // The stop message ends the loop and requestExitAndWait joins the thread, after which the socket
  // is closed.
  device->SendMessage(static_cast<unsigned>(android::vexar::LThread::kStopMessage));
  device->requestExitAndWait();
  EXPECT_FALSE(device->SocketOpen());
}

}  // namespace
}  // namespace fompkg
