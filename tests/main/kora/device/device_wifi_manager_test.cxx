// The Wi-Fi module manager's checks, driven one by one on a driven clock,
// with DeviceWifi on the simulated executor's dongle tools (the tool
// directories hand over to them as on the board) and the test's own LAN
// (sim/lan); the module's power is the board driver's request 'M' 11 in
// its state file.
#include "main/kora/device/device_wifi_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/device/vexar_module.h"
#include "main/kora/net/device_wifi.h"
#include "main/kora/net/net_process.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/vexar_state.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/lan_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"
#include "tests/support/wifi_dongle_tools.h"

namespace {

int Hostapds() { return WifiDongleTools::Running("hostapd"); }

// Counts every occurrence of part in text, overlapping ones included, because the search resumes
// one character past each match: "aaa" holds "aa" twice. The tests use it to count tool runs in
// the executor's log.
int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class DeviceWiFiManagerTest : public ::testing::Test {
 protected:
  // The dongle tools are installed and /dev/vexar is written empty before Module_Open. As a
  // result, the only power requests in that file are the ones this test's manager sends, and
  // Power() parses them from there.
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(WifiDongleTools::Install(root));
    root.WriteFile("/dev/vexar", "");
    ASSERT_EQ(Module_Open(), 0);
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    board = SharedManager::Board();
    ASSERT_TRUE(lan.Start({"--no-dhcp"})) << lan.Output();
    ASSERT_TRUE(executor.Start()) << executor.Output();
  }
  // The manager is destroyed first, while the module, the configuration and the shared board it
  // works with still exist.
  void TearDown() override {
    manager.reset();
    Module_Close();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
    dongType(0);
  }

  // Each call replaces the manager from the previous call, so every case of a looped test starts
  // from a fresh one. Diagnosis bits are appended to diagnosis in the order they are reported.
  DeviceWiFiManager& Make(int role) {
    manager = std::make_unique<DeviceWiFiManager>(role, clock);
    manager->SetDiagnosisReporter([this](uint32_t bits) { diagnosis.push_back(bits); });
    return *manager;
  }

  // The last word the module's power request sent; -1 for none.
  long Power() const {
    std::vector<uint32_t> words;
    // A state file that fails to parse gives -1, the same as one with no words under the request.
    if (!VexarState::Parse(root.ReadFile("/dev/vexar")).Words(VEXAR_IOC_WIFI_CHECK, &words) || words.empty()) {
      return -1;
    }
    return words[0];
  }

  TestRoot root;
  LanProcess lan{root};
  ExecutorProcess executor{root};
  FakeClock clock;
  SharedData* board = nullptr;
  std::unique_ptr<DeviceWiFiManager> manager;
  std::vector<uint32_t> diagnosis;
};

TEST_F(DeviceWiFiManagerTest, PoweredAtStartAndOffAfterFiveIdleMinutes) {
  DeviceWiFiManager& wifi = Make(DeviceWiFiManager::kRoleBridgeAp);
  char serial[ConfigManager::kSerialFormatSize] = {};
  ConfigManager::Instance()->GetSerialFormatString(serial);
  EXPECT_EQ(std::string(wifi.GetWifi()->GetSSID().c_str()), std::string("KORA22_S") + serial);
  // Starting the role advances the driven clock. The request time is therefore taken here, and the
  // advance below subtracts that drift so that the next check falls exactly 299 s after it.
  const auto requested = clock.SteadyNow();
  wifi.ProcessWifiCheck();
  EXPECT_EQ(Power(), 1);
  EXPECT_TRUE(wifi.IsModulePowered());
  EXPECT_TRUE(wifi.IsRoleStarted());
  EXPECT_TRUE(WaitUntil([] { return Hostapds() == 1; }));
  // The role's start took the driven clock along; 299 s after the request:
  clock.Advance(std::chrono::seconds(299) - (clock.SteadyNow() - requested));
  wifi.ProcessWifiCheck();
  EXPECT_TRUE(wifi.IsModulePowered());
  EXPECT_EQ(Hostapds(), 1);
  // This brings the clock to 309 s since the request, past the five idle minutes. The check powers
  // the module off, and hostapd then stops.
  clock.Advance(std::chrono::seconds(10));
  wifi.ProcessWifiCheck();
  EXPECT_FALSE(wifi.IsModulePowered());
  EXPECT_EQ(Power(), 0);
  EXPECT_TRUE(WaitUntil([] { return Hostapds() == 0; }));
  // Off until asked again (a button press).
  clock.Advance(std::chrono::seconds(10));
  wifi.ProcessWifiCheck();
  EXPECT_EQ(Power(), 0);
  // RequestOnWiFi only asks. The power and the role come back on the check that follows it.
  wifi.RequestOnWiFi();
  wifi.ProcessWifiCheck();
  EXPECT_EQ(Power(), 1);
  EXPECT_TRUE(wifi.IsRoleStarted());
}

TEST_F(DeviceWiFiManagerTest, EachReasonToStayOnExtendsTheTime) {
  struct Case {
    const char* name;
    void (*set)(SharedData*, bool);
  } const cases[] = {
      {"smartphone", [](SharedData* b, bool on) { b->SetSmartPhoneConnected(on); }},
      {"calibration",
       [](SharedData* b, bool on) { b->SetOperationMode(on ? DSM_OPERATION_CALIBRATION : DSM_OPERATION_DETECT); }},
      {"companion camera in calibration", [](SharedData* b, bool on) { b->ZUNACalib.store(on); }},
  };
  // A reason that is true during one check restarts the idle time from that check. With the reason
  // cleared, the module is still powered 299 s later and is off 300 s after the check that saw it.
  // Each case gets a fresh manager, but the shared board and the clock carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.WriteFile("/.board/usb-devices", "");  // the reasons only: no role to start
    DeviceWiFiManager& wifi = Make(DeviceWiFiManager::kRoleBridgeAp);
    wifi.ProcessWifiCheck();
    clock.Advance(std::chrono::seconds(299));
    c.set(board, true);
    wifi.ProcessWifiCheck();
    c.set(board, false);
    clock.Advance(std::chrono::seconds(299));
    wifi.ProcessWifiCheck();
    EXPECT_TRUE(wifi.IsModulePowered());
    clock.Advance(std::chrono::seconds(1));
    wifi.ProcessWifiCheck();
    EXPECT_FALSE(wifi.IsModulePowered());
    EXPECT_EQ(Power(), 0);
  }
}

TEST_F(DeviceWiFiManagerTest, AMissingDongleIsReportedAfterTwentyChecksAndTheChecksEnd) {
  // The USB list names only 1d6b:0002, so no check finds a dongle.
  root.WriteFile("/.board/usb-devices", "1d6b:0002\n");
  DeviceWiFiManager& wifi = Make(DeviceWiFiManager::kRoleBridgeAp);
  // This runs one check fewer than kDongleChecks, a check interval apart, to show that nothing is
  // reported before the last check.
  for (int check = 1; check < DeviceWiFiManager::kDongleChecks; ++check) {
    wifi.ProcessWifiCheck();
    clock.Advance(DeviceWiFiManager::kCheckInterval);
  }
  EXPECT_TRUE(diagnosis.empty());
  wifi.ProcessWifiCheck();
  EXPECT_EQ(diagnosis, std::vector<uint32_t>{DeviceWiFiManager::kDiagWifiMissing});
  EXPECT_TRUE(wifi.ChecksEnded());
  EXPECT_EQ(Count(executor.Log(), "tool lsusb"), DeviceWiFiManager::kDongleChecks);
  // A dongle that appears after the checks have ended is never looked for again. No lsusb runs,
  // and the single report stands.
  root.WriteFile("/.board/usb-devices", "0bda:8179\n");
  wifi.ProcessWifiCheck();
  EXPECT_EQ(Count(executor.Log(), "tool lsusb"), DeviceWiFiManager::kDongleChecks);
  EXPECT_EQ(diagnosis.size(), 1u);
}

TEST_F(DeviceWiFiManagerTest, AStationSharingEthernetsRangeIsStoppedForGood) {
  LanProcess::Shell("ip addr add 192.168.7.20/24 dev eth0 && ip link set eth0 up");
  LanProcess::Shell("ip addr add 192.168.7.30/24 dev wlan0 && ip link set wlan0 up");
  DeviceWiFiManager& wifi = Make(DeviceWiFiManager::kRoleStation);
  wifi.ProcessWifiCheck();
  EXPECT_TRUE(wifi.IsRoleStarted());
  wifi.IPConflictCheck();
  EXPECT_FALSE(wifi.HasIpConflict()) << "no lease reported yet";
  // Callbacks 0 and then 1 make the station report its lease, and only after them does the
  // conflict check find the overlap.
  wifi.onWifiCallback(0);
  wifi.onWifiCallback(1);
  wifi.IPConflictCheck();
  EXPECT_TRUE(wifi.HasIpConflict());
  const int wpaCalls = Count(executor.Log(), "tool wpa_cli");
  // Once the conflict is found, the station stays stopped. Later checks run no wpa_cli, and
  // wpa_supplicant is seen to end.
  for (int check = 0; check < 3; ++check) wifi.ProcessWifiCheck();
  EXPECT_EQ(Count(executor.Log(), "tool wpa_cli"), wpaCalls) << "the station is not started again";
  EXPECT_TRUE(WaitUntil([] { return !is_start_wpa_supplicant(); }));
}

TEST_F(DeviceWiFiManagerTest, AConflictFromAnotherThreadStopsTheRoleOnTheManagersThread) {
  DeviceWiFiManager& wifi = Make(DeviceWiFiManager::kRoleBridgeAp);
  wifi.ProcessWifiCheck();
  ASSERT_TRUE(WaitUntil([] { return Hostapds() == 1; }));
  // Setting the conflict from here does not stop hostapd. The stop happens in the next
  // ProcessWifiCheck, on the thread that drives the checks.
  wifi.SetIpConflict(true);
  EXPECT_EQ(Hostapds(), 1) << "nothing stopped before the manager's next pass";
  wifi.ProcessWifiCheck();
  EXPECT_TRUE(WaitUntil([] { return Hostapds() == 0; }));
}

}  // namespace
