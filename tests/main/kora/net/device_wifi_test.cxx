// DeviceWifi through the simulated executor and its dongle tools (the tool
// directories hold scripts that hand over to them, as on the simulated
// board), on the test's own LAN (sim/lan: wlan0 a veth whose peer is on the
// radio's own network, br0 the box's bridge, the gateway's DHCP server on
// the LAN side). Waits go on a driven clock.
#include "main/kora/net/device_wifi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/net/net_process.h"
#include "main/kora/net/wifi_dongle_text.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/lan_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"
#include "tests/support/wifi_dongle_tools.h"

namespace {

std::string Shell(const std::string& command) { return LanProcess::Shell(command); }

int Running(const std::string& name, const std::string& argument = "") {
  return WifiDongleTools::Running(name, argument);
}

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class DeviceWifiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(WifiDongleTools::Install(root));
    ASSERT_TRUE(lan.Start()) << lan.Output();
    ASSERT_TRUE(executor.Start()) << executor.Output();
    wifi.SetNotifyCallback([this](int code) { notified.push_back(code); });
  }
  void TearDown() override {
    wifi.Stop();
    dongType(0);
  }

  void UseDongle(const std::string& id) {
    root.WriteFile("/.board/usb-devices", id + "\n");
    ASSERT_NE(wifi.CheckDongleType(), 0);
  }

  std::string Hostapd() const { return root.ReadFile("/.board/hostapd.conf"); }

  TestRoot root;
  LanProcess lan{root};
  ExecutorProcess executor{root};
  FakeClock clock;
  DeviceWifi wifi{clock};
  std::vector<int> notified;
};

TEST_F(DeviceWifiTest, TheChipFromLsusb) {
  struct Case {
    const char* devices;
    int type;
  } const cases[] = {
      {"0bda:8179\n", WifiDongleText::kRtl8188eu},  // also holds "817"
      {"0bda:8176\n", WifiDongleText::kRtl8192cu},
      {"0bda:8112\n", WifiDongleText::kRtl8821cu},
      {"0bda:f179\n", WifiDongleText::kRtl8188fu},
      {"148f:5370 Ralink\n", WifiDongleText::kNone},
      {"0bda:8176\n1d6b:0002\n0bda:8112\n", WifiDongleText::kRtl8821cu},  // the last one
      {"", WifiDongleText::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    root.WriteFile("/.board/usb-devices", c.devices);
    EXPECT_EQ(wifi.CheckDongleType(), c.type);
  }
  EXPECT_STREQ(wifi.GetIfname().c_str(), "wlan0");
}

TEST_F(DeviceWifiTest, BridgedAccessPointRunsOneHostapdOnTheFinishedFile) {
  UseDongle("0bda:8179");
  wifi.SetSSID("250312A7KR0125");
  const auto start = clock.SteadyNow();
  wifi.Start(DeviceWifi::kBridgeAp);
  EXPECT_EQ(notified, std::vector<int>{0});
  EXPECT_TRUE(root.Exists("/sys/module/8188eu"));
  EXPECT_TRUE(WaitUntil([] { return Running("hostapd") == 1; })) << executor.Log();
  // The canned scan's strongest network is on channel 11.
  EXPECT_EQ(wifi.GetChannel(), 11);
  // The file as started, its pass phrase masked by the stand-in.
  std::string golden;
  for (const std::string& line : WifiDongleText::HostapdLines(
           {"wlan0", "KORA22_S250312A7KR0125", "", "***", root.Path("/tmp/hostapd"), 2, 11, false})) {
    golden += line + "\n";
  }
  EXPECT_EQ(Hostapd(), golden);
  EXPECT_EQ(Count(executor.Log(), "hostapd refused"), 0);
  struct stat info;
  ASSERT_EQ(stat(root.Path("/tmp/hostapd.conf").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(root.ReadFile("/tmp/hostapd.conf").find("wpa_passphrase=640275318\n"), std::string::npos);
  EXPECT_NE(Shell("ip -o link show wlan0").find("master br0"), std::string::npos);
  EXPECT_GE(clock.SteadyNow() - start, std::chrono::milliseconds(5500));

  wifi.Stop();
  EXPECT_TRUE(WaitUntil([] { return Running("hostapd") == 0; }));
  EXPECT_FALSE(root.Exists("/sys/module/8188eu"));
}

// Link mode puts eth0 into br0 beside the bridged access point's wlan0: the
// wired LAN and the radio are two networks, so a broadcast crosses br0 and
// dies out instead of circling (a circling frame reaches br0 again and
// again: its count of received frames would never settle).
TEST_F(DeviceWifiTest, EthernetAndRadioInOneBridgeMakeNoLoop) {
  Shell("ip link set eth0 master br0 && ip link set wlan0 master br0 && "
        "ip link set eth0 up && ip link set wlan0 up && ip link set br0 up");
  Shell("busybox arping -b -c 3 -w 1 -I br0 192.168.200.77 >/dev/null 2>&1");
  const auto received = [] { return Shell("cat /sys/class/net/br0/statistics/rx_packets"); };
  std::string last = received();
  EXPECT_TRUE(WaitUntil([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string now = received();
    const bool settled = now == last;
    last = now;
    return settled;
  })) << last;
}

TEST_F(DeviceWifiTest, EveryAccessPointModeStopsWhatItStarted) {
  struct Case {
    const char* usb;
    int mode;
    const char* channel;
    const char* hwMode;
  } const cases[] = {
      {"0bda:8112", DeviceWifi::kDirectAp, "channel=36", "hw_mode=a"},
      {"0bda:8179", 3, "channel=11", "hw_mode=g"},  // the plain access point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    UseDongle(c.usb);
    wifi.Start(c.mode);
    // The box's DHCP server, beside the LAN gateway's.
    const std::string conf = root.Path("/tmp/udhcpd.conf");
    EXPECT_TRUE(WaitUntil([&] { return Running("hostapd") == 1 && Running("udhcpd", conf) == 1; }))
        << Shell("ps -eo pid,stat,args");
    EXPECT_NE(Hostapd().find(std::string(c.channel) + "\n"), std::string::npos);
    EXPECT_NE(Hostapd().find(std::string(c.hwMode) + "\n"), std::string::npos);
    const std::string udhcpd = root.ReadFile("/tmp/udhcpd.conf");
    EXPECT_NE(udhcpd.find("interface    wlan0\n"), std::string::npos);
    EXPECT_NE(udhcpd.find("lease_file   " + root.Path("/tmp/udhcpd.leases") + "\n"), std::string::npos);
    wifi.Stop();
    EXPECT_EQ(Running("udhcpd", root.Path("/.board/lan/udhcpd.conf")), 1) << "the gateway's server stays";
    EXPECT_TRUE(WaitUntil([&] { return Running("hostapd") == 0 && Running("udhcpd", conf) == 0; }))
        << Shell("ps -eo pid,stat,args");
  }
}

TEST_F(DeviceWifiTest, WifiDirectTakesItsNameFromTheConfiguration) {
  UseDongle("0bda:8179");
  root.WriteFile("/tmp/hostapd.conf", "ssid=DIRECT-KORA22_\nuuid=1\n");
  EXPECT_EQ(wifi.DirectSetup(), 0);
  // No private ioctls on a veth: the requests fail, the button is pressed.
  EXPECT_TRUE(executor.WaitForLog("tool hostapd_cli wps_pbc"));
  ::unlink(root.Path("/tmp/hostapd.conf").c_str());
  EXPECT_EQ(wifi.DirectSetup(), -3);
}

TEST_F(DeviceWifiTest, NoChannelInTheScansMeansChannelSix) {
  UseDongle("0bda:8179");
  root.WriteFile("/.board/iwlist-scan", "wlan0     No scan results\n");
  const auto start = clock.SteadyNow();
  EXPECT_EQ(wifi.FindOptimalChannel(), 6);
  EXPECT_EQ(Count(executor.Log(), "tool iwlist wlan0 scan"), 4);
  EXPECT_EQ(clock.SteadyNow() - start, std::chrono::seconds(3));
  root.WriteFile("/.board/iwlist-scan",
                 "          Cell 01 - Address: 02:00:00:00:01:04\n"
                 "                    Frequency:2.427 GHz (Channel 4)\n"
                 "                    Quality=60/100  Signal level=-50/100\n");
  EXPECT_EQ(wifi.CheckWifiQual(), 1);
  EXPECT_EQ(wifi.GetChannel(), 4);
  EXPECT_EQ(wifi.CheckWifiQual(), 0);
}

class StationTest : public DeviceWifiTest {
 protected:
  void Signal(int quality, int level) {
    root.WriteFile("/proc/net/wireless",
                   "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                   " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
                   " wlan0: 0000   " +
                       std::to_string(quality) + ".  " + std::to_string(level) +
                       ".  -256        0      0      0      0      0        0\n");
  }
};

TEST_F(StationTest, JoinsTakesALeaseAndRejoinsAfterWeakReadings) {
  UseDongle("0bda:8179");
  wifi.SetClientSSID("depot", "pexal7391");
  Signal(55, -45);
  wifi.Start(DeviceWifi::kStation);
  ASSERT_TRUE(wifi.IsJoined()) << executor.Log();
  // Joined, the first good reading ends the countdown: the access point's
  // network gives wlan0 a lease.
  EXPECT_EQ(wifi.GetLinkState(), DeviceWifi::kLinkConnected) << executor.Log();
  EXPECT_NE(Shell("ip -4 -o addr show wlan0").find("inet 192.168.50."), std::string::npos);
  EXPECT_NE(executor.Log().find("iptables -t nat -A POSTROUTING -o wlan0 -j MASQUERADE"), std::string::npos);
  EXPECT_EQ(notified, (std::vector<int>{DeviceWifi::kLinkConnected, 0}));

  notified.clear();
  Signal(5, -45);
  wifi.CheckClientLink();
  wifi.CheckClientLink();
  EXPECT_TRUE(notified.empty());
  wifi.CheckClientLink();  // the third weak reading
  EXPECT_EQ(notified, std::vector<int>{DeviceWifi::kLinkNotConnected});
  Signal(55, -45);
  for (int reading = 0; reading < 4; ++reading) wifi.CheckClientLink();
  EXPECT_EQ(wifi.GetLinkState(), DeviceWifi::kLinkNotConnected);
  wifi.CheckClientLink();  // the fifth good reading asks for a lease again
  EXPECT_EQ(notified, (std::vector<int>{DeviceWifi::kLinkNotConnected, DeviceWifi::kLinkConnected}));
}

TEST_F(StationTest, WithoutALeaseTheNetworkIsRemovedAndJoinedAgain) {
  lan.SetCable("wlan0", false);
  UseDongle("0bda:8179");
  wifi.SetClientSSID("open network", "");
  Signal(55, -45);
  LogCapture log;
  wifi.Start(DeviceWifi::kStation);
  EXPECT_FALSE(wifi.IsJoined());
  EXPECT_NE(executor.Log().find("set_network 0 key_mgmt NONE"), std::string::npos);
  EXPECT_NE(executor.Log().find("remove_network 0"), std::string::npos);
  EXPECT_EQ(wifi.GetLinkState(), DeviceWifi::kLinkNotConnected);
  Signal(5, -45);
  wifi.CheckClientLink();
  EXPECT_TRUE(wifi.IsJoined());
  EXPECT_NE(executor.Log().find("set_network 1 ssid"), std::string::npos);
  EXPECT_TRUE(log.Contains("[KEY == NONE] OPENMODE"));
}

}  // namespace
