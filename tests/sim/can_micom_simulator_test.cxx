// The simulated CAN-path micro-controller (sim_micom --path can) against the
// device's own "DeviceMicom" and "DeviceCan" threads, started through the
// mpkg entry points as the start-up does: the handshake and the power
// information reach the shared state board, the vehicle's frames on the bus
// stand-in are decoded, the status frames come back ten times a second with
// the board's drowsiness; and the firmware transfer of an img2simg image
// (the received half equal to the source), also when the micro-controller
// names a wrong block once or acknowledges nothing. Singletons: each case
// in a child.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fompkg/micom_firmware.h"
#include "fompkg/mpkg.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/can_socket.h"
#include "tests/support/board_process.h"
#include "tests/support/child_process.h"
#include "tests/support/micom_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using fompkg::MicomFirmware;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBeltId = 0x18FEF100;

// 60 km/h with the belt fastened at 11.8 V; the layout as the settings below
// say (layout-root reads it back from the settings the same way).
constexpr char kPlan[] = R"({"layout": {
    "Speed": {"Type": 10, "Mid": 790, "Mpos": 6, "Lpos": 8, "Factor": 5000, "Base": 0},
    "SeatBelt": {"Type": 10, "Id": 419361024, "Pos": 3, "PosBit": 2, "Active": 1},
    "CANTx": {"can_tx_en": 1, "can_tx_id1": 1792, "can_tx_id2": 2304}},
  "spans": [{"from": 0, "to": 100000, "speed": 60, "belt": true, "voltage": 11.8}]})";

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The monotonic times of the status pairs the micro-controller logged.
std::vector<double> StatusTimes(const std::string& log) {
  std::vector<double> times;
  size_t line = 0;
  while (line < log.size()) {
    const size_t end = std::min(log.find('\n', line), log.size());
    const std::string text = log.substr(line, end - line);
    double at = 0;
    char word[16] = {};
    if (std::sscanf(text.c_str(), "%lf %15s", &at, word) == 2 && std::string(word) == "status") times.push_back(at);
    line = end + 1;
  }
  return times;
}

class CanMicomSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interface as the device's slcand leaves it.
    std::filesystem::create_directories(root.path() + CanSocket::kBusFolder + "/can0");
    std::ofstream(root.path() + CanSocket::kBusFolder + "/can0/mtu") << CAN_MTU << "\n";
    std::ofstream(root.Path("/tmp/vehicle.json")) << kPlan;
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    board = SharedManager::Board();
    calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
    conf->Speed.Signal = 0;
    conf->CAN.Speed.Type = 10;
    conf->CAN.Speed.Mid = 790;
    conf->CAN.Speed.Mpos = 6;
    conf->CAN.Speed.Lpos = 8;
    conf->CAN.Speed.Factor = 5000;
    conf->CAN.SeatBelt = {10, static_cast<int32_t>(kBeltId), 3, 2, true, 0, {}};
    conf->CAN.can_tx_en = true;
    conf->CAN.can_tx_id1 = 0x700;
    conf->CAN.can_tx_id2 = 0x900;
    conf->DSM.Drowsiness.Enable = 1;
  }
  void TearDown() override {
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }
  bool StartMicom(std::vector<std::string> options) {
    options.insert(options.begin(), {"--path", "can", "--plan", root.Path("/tmp/vehicle.json")});
    return micom.Start(options);
  }
  void InChild(const std::function<void()>& body) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(body));
    const auto status = child.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << micom.Log();
  }
  // The firmware update's image as img2simg writes it: the header with
  // version 1.5 and two random halves, each beginning with the same version
  // text (the simulated micro-controller takes its version from there).
  Bytes PlaceImage() {
    const std::string version = R"({"major":"1","minor":"5"})";
    Bytes raw(version.begin(), version.end());
    raw.resize(MicomFirmware::kHeaderSize, 0);
    std::mt19937 random(27);
    for (int half = 0; half < 2; ++half) {
      Bytes part(MicomFirmware::kImageSize);
      for (uint8_t& byte : part) byte = static_cast<uint8_t>(random());
      std::copy(version.begin(), version.end(), part.begin());
      part[version.size()] = 0;
      raw.insert(raw.end(), part.begin(), part.end());
    }
    const std::string rawPath = root.Path("/tmp/raw.img");
    std::ofstream(rawPath, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), raw.size());
    EXPECT_EQ(std::system(("img2simg '" + rawPath + "' '" + root.Path(MicomFirmware::kSparsePath) + "' > /dev/null")
                              .c_str()),
              0);
    return raw;
  }

  TestRoot root;
  MicomProcess micom{root};
  SharedData* board = nullptr;
};

TEST_F(CanMicomSimulatorTest, HandshakePowerSignalsAndStatusFrames) {
  ASSERT_TRUE(StartMicom({}));
  InChild([&] {
    mpkgMicomStart();
    mpkgCanStart();
    mpkgTxStart(true);
    // The handshake: version 2.4; then the power information every 2 s.
    EXPECT_TRUE(WaitUntil([&] {
      int major = 0, minor = 0;
      board->GetMicomVersion(major, minor);
      return major == 2 && minor == 4;
    }));
    EXPECT_TRUE(WaitUntil([&] { return board->PowerVoltage.load() == 1180u && board->Ignition.load() == 1; }));
    // The vehicle on the bus: speed and the fastened belt.
    EXPECT_TRUE(WaitUntil([&] { return board->GetSpeed() == 60u && board->GetSeatbeltSignal(); }));
    // The board's drowsiness goes out in the status frames.
    board->SetPfid(0x20);
    EXPECT_TRUE(micom.WaitForLog("status drowsiness; driver \"\""));
    EXPECT_TRUE(micom.WaitForLog("(drowsiness)"));
    // Three seconds of pairs for the pace below.
    EXPECT_TRUE(WaitUntil([&] {
      const std::vector<double> times = StatusTimes(micom.Log());
      return !times.empty() && times.back() - times.front() >= 3.0;
    }));
    mpkgTxStart(false);
    mpkgImgUpdate(false);
  });
  const std::string log = micom.Log();
  EXPECT_TRUE(micom.WaitForLog("note link up (version 2.4)")) << log;
  EXPECT_TRUE(micom.WaitForLog("note power 11.8 V, ignition on")) << log;
  EXPECT_TRUE(micom.WaitForLog("note vehicle 60 km/h, belt")) << log;
  EXPECT_TRUE(micom.WaitForLog("note CAN status frames ")) << log;
  // The pairs came at the pace of the speed frames (every 20 ms): at most
  // one pair per 100 ms, and on a loaded machine still most of them, over
  // two whole seconds.
  const std::vector<double> times = StatusTimes(log);
  ASSERT_FALSE(times.empty()) << log;
  const double from = times.front() + 0.5;
  size_t pairs = 0;
  for (double at : times) pairs += at >= from && at < from + 2.0 ? 1 : 0;
  EXPECT_GE(pairs, 12u) << log;
  EXPECT_LE(pairs, 21u) << log;
}

// A micro-controller whose frames all fail their checksum: the link drops
// them ('Z' and '[' carry none and pass), runs its handshake out on time-outs
// and asks for power information that never reaches the board.
TEST_F(CanMicomSimulatorTest, FramesWithBadChecksumsAreDropped) {
  ASSERT_TRUE(StartMicom({"--bad-checksum", "--no-bus"}));
  InChild([&] {
    mpkgMicomStart();
    EXPECT_TRUE(WaitUntil([&] { return Count(micom.Log(), "power-information request") >= 2; }));
    int major = -1, minor = -1;
    board->GetMicomVersion(major, minor);
    EXPECT_EQ(major, 0);
    // No 'T' frame got through: the board never shows the peer's 12.0 V.
    EXPECT_NE(board->PowerVoltage.load(), 1200u);
    mpkgImgUpdate(false);
  });
  const std::string log = micom.Log();
  EXPECT_GE(Count(log, "from kora7 57 56 33 00 00 00 5F version request"), 5u) << log;
  EXPECT_EQ(log.find("note power"), log.rfind("note power")) << log;
}

// canbus: a frame sent with it reaches a member of the bus; what a member
// sends, its dump prints as candump would.
TEST_F(CanMicomSimulatorTest, BusToolSendsAndDumps) {
  CanSocket member;
  ASSERT_TRUE(member.Open("can0") && member.EnableFdFrames() && member.Bind());
  BoardProcess send(root, false);
  ASSERT_TRUE(send.Start({TestPaths::Program("canbus"), "send", "18FEF100#01.02.03"}));
  ASSERT_EQ(send.Wait(), 0) << send.Output();
  canfd_frame frame;
  ASSERT_TRUE(WaitUntil([&] { return member.Receive(&frame) == static_cast<ssize_t>(CAN_MTU); }));
  EXPECT_EQ(frame.can_id, 0x18FEF100u | CAN_EFF_FLAG);
  EXPECT_EQ(frame.len, 3);
  EXPECT_EQ(frame.data[2], 3);

  BoardProcess bad(root, false);
  ASSERT_TRUE(bad.Start({TestPaths::Program("canbus"), "send", "12#00"}));
  EXPECT_EQ(bad.Wait(), 2);

  BoardProcess dump(root, false);
  ASSERT_TRUE(dump.Start({TestPaths::Program("canbus"), "dump"}));
  // The dump is a member once its bus folder entry exists.
  ASSERT_TRUE(WaitUntil([&] {
    int members = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.path() + CanSocket::kBusFolder + "/can0")) {
      members += entry.path().filename().string().rfind(CanSocket::kMemberPrefix, 0) == 0 ? 1 : 0;
    }
    return members >= 2;
  }));
  can_frame classic{};
  classic.can_id = 0x321;
  classic.can_dlc = 2;
  classic.data[0] = 0xAB;
  classic.data[1] = 0x01;
  ASSERT_TRUE(member.Send(&classic, CAN_MTU));
  EXPECT_TRUE(dump.WaitForOutput("  can0  321   [2]  AB 01")) << dump.Output();
}

struct TransferCase {
  const char* name;
  std::vector<std::string> options;
  int status;  // the update status the board ends with
};

class CanMicomTransferTest : public CanMicomSimulatorTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(CanMicomTransferTest, FirmwareTransfer) {
  const TransferCase& c = GetParam();
  std::vector<std::string> options = {"--version", "1.4", "--no-bus"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  ASSERT_TRUE(StartMicom(options));
  const Bytes source = PlaceImage();
  InChild([&] {
    mpkgMicomStart();
    ASSERT_TRUE(WaitUntil([&] {
      int major = 0, minor = 0;
      board->GetMicomVersion(major, minor);
      return major == 1 && minor == 4;
    }));
    mpkgMicomUpdate();
    EXPECT_TRUE(WaitUntil([&] { return board->GetMCU_UpdateStatus() == c.status; }));
    if (c.status == 3) {
      // Abandoned: the link goes back to its handshake and power requests.
      EXPECT_TRUE(WaitUntil([&] {
        const std::string log = micom.Log();
        const size_t lastBlock = log.rfind("firmware header");
        return lastBlock != std::string::npos && log.find("request", lastBlock) != std::string::npos;
      }));
    }
    mpkgImgUpdate(false);
  });
  const std::string log = micom.Log();
  EXPECT_EQ(Count(log, "firmware update start"), 1u) << log;
  if (c.status == 4) {
    EXPECT_TRUE(micom.WaitForLog("note firmware 1.5 received (100 blocks)")) << log;
    // Firmware position 20: the image's first half.
    const std::string kept = root.ReadFile("/.board/micom-firmware.bin");
    ASSERT_EQ(kept.size(), MicomFirmware::kImageSize);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), source.begin() + MicomFirmware::kHeaderSize,
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
  } else {
    EXPECT_EQ(Count(log, "from kora7 firmware header"), 6u) << log;
    EXPECT_EQ(log.find("note firmware"), std::string::npos) << log;
  }
  if (std::string(c.name) == "wrong_ack") {
    EXPECT_EQ(Count(log, "from kora7 firmware block 8\n"), 2u) << log;
    EXPECT_EQ(Count(log, "from kora7 firmware block 9\n"), 1u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, CanMicomTransferTest,
    ::testing::Values(TransferCase{"plain", {}, 4},
                      // Block 8 is first acknowledged as 7: the device sends 8 again.
                      TransferCase{"wrong_ack", {"--wrong-ack", "8"}, 4},
                      // Nothing acknowledged: six tries of the header, then status 3.
                      TransferCase{"no_acks", {"--no-acks"}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
