// The simulated micro-controller (sim_micom) against the device's own serial
// links: the handshake comes up, the identifiers the device configured are
// relayed with the plan's vehicle, and the signals reach the shared state
// board, also while the peer misbehaves as its switches make it (a stray
// byte on each line, noise between relayed frames). A peer that talks
// unasked every 500 ms holds the handshake's tick off for good; the device
// still keeps it and the watchdog alive.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/serial/serial_micom_rx.h"
#include "main/kora/serial/serial_micom_tx.h"
#include "main/kora/serial/vehicle_link_service.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/micom_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

// The service calls of the receive link are not looked at here.
class QuietService : public VehicleLinkService {
 public:
  void SetDiagnosisFlag(uint32_t) override {}
  void RequestReboot() override {}
};

// 60 km/h, left turn signal and brake on, from the start; the brake on a
// frame of its own (the settings' defaults have none).
constexpr char kPlan[] = R"({"layout": {"Brake": {"Type": 10, "Id": 809, "Pos": 1, "PosBit": 4, "Active": 1}},
                             "spans": [{"from": 0, "to": 100000, "speed": 60, "left": true, "brake": true}]})";

struct Switch {
  const char* name;
  std::vector<std::string> options;
  bool linkUp;  // the handshake completes
};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class MicomSimulatorTest : public ::testing::TestWithParam<Switch> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    board = SharedManager::Board();
    calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
    conf->Speed.Signal = 0;
    conf->CAN.Brake = {10, 809, 1, 4, true, 60, {}};
  }
  void TearDown() override {
    tx.reset();
    rx.reset();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  TestRoot root;
  MicomProcess micom{root};
  QuietService service;
  std::unique_ptr<SerialMicomTx> tx;
  std::unique_ptr<SerialMicomRx> rx;
  SharedData* board = nullptr;
};

TEST_P(MicomSimulatorTest, TheLinksMeetThePeer) {
  root.WriteFile("/.board/vehicle.json", kPlan);
  std::vector<std::string> options = {"--plan", root.Path("/.board/vehicle.json"), "--version", "3.1"};
  options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
  ASSERT_TRUE(micom.Start(options)) << micom.Output();
  tx = std::make_unique<SerialMicomTx>();
  rx = std::make_unique<SerialMicomRx>(service);
  ASSERT_EQ(tx->Start(), 1);
  ASSERT_EQ(rx->Start(), 1);

  if (!GetParam().linkUp) {
    // Keep-alives and kicks from the frame handler, about every 2 s.
    ASSERT_TRUE(WaitUntil([&] { return Count(micom.Log(), "from kora7 55 AA 0B 01") >= 3; }, WaitBound()))
        << micom.Log();
    EXPECT_GE(Count(root.ReadFile("/dev/watchdog"), "kicks"), 1u);
    EXPECT_EQ(Count(micom.Log(), "link up"), 0u);
    return;
  }
  EXPECT_TRUE(micom.WaitForLog("link up (version 3.1)", WaitBound())) << micom.Log();
  EXPECT_TRUE(WaitUntil([&] { return board->GetSpeed() == 60; }, WaitBound())) << micom.Log();
  EXPECT_TRUE(WaitUntil([&] { return board->GetLeftTurnSignal() && board->GetBrakeSignal(); }, WaitBound()));
  EXPECT_TRUE(board->GetLeft_RightSig());
  int major = 0;
  int minor = 0;
  board->GetMicomVersion(major, minor);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 1);
  // The peer was given every identifier the settings name.
  const std::string log = micom.Log();
  EXPECT_NE(log.find("speed source mode 2, CAN 0x316"), std::string::npos) << log;
  EXPECT_NE(log.find("brake CAN 0x329"), std::string::npos) << log;
  EXPECT_NE(log.find("left turn CAN 0x690"), std::string::npos) << log;
  EXPECT_NE(log.find("vehicle 60 km/h, left, brake"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Switches, MicomSimulatorTest,
                         ::testing::Values(Switch{"plain", {}, true}, Switch{"stray", {"--stray"}, true},
                                           Switch{"noise", {"--noise"}, true},
                                           Switch{"chatty", {"--chatty"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
