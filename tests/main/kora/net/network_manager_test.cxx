// The network manager on a real kernel network: the test runs in network
// namespaces of its own, where sim/lan makes the box's eth0, usb0, wlan0
// and br0 and a LAN with udhcpd and chronyd behind them. Commands (ifconfig,
// brctl, udhcpc, pidof, the servers' starts and kills, hwclock) go through
// the simulated executor; the passes of the one-second loop are run one by
// one, and the second waits are on a driven clock.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "main/kora/base/singleton.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/net/net_nic.h"
#include "main/kora/net/network_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/host_namespaces.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/lan_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

constexpr char kVssSerial[] = "21030c410752550119";
constexpr char kModel36Serial[] = "24030c410752550119";

std::string Shell(const std::string& command) { return LanProcess::Shell(command); }

// The processes of that name in the test's PID namespace.
int Processes(const std::string& name) {
  std::istringstream pids(Shell("pidof " + name));
  int count = 0;
  std::string pid;
  while (pids >> pid) ++count;
  return count;
}

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class NetworkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(executor.Start()) << executor.Output();
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    NetworkManager::ResetProcessState();
    conf = ConfigManager::Instance()->GetCalibConf();
    conf->ETH.DHCP = false;
    conf->ETH.NTP_USE = 0;
    conf->ZUNA_LINK.enable = false;
    SetText(conf->ETH.IP, "192.168.1.5");
    SetText(conf->ETH.NETMASK, "255.255.255.0");
    SetText(conf->ETH.GATEWAY, "192.168.1.1");
  }
  void TearDown() override {
    manager.reset();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  template <size_t N>
  static void SetText(char (&field)[N], const char* text) {
    CopyText(field, N, text);
  }

  // The manager as start-up makes it, its start-up configuration done.
  NetworkManager& Configured(const char* serial = kVssSerial) {
    EXPECT_TRUE(ConfigManager::Instance()->WriteSerial(serial));
    manager = std::make_unique<NetworkManager>(clock);
    manager->NICConfigure();
    return *manager;
  }
  std::string RtspAddress() const {
    char address[SharedData::kRTSPIPSize] = {};
    SharedManager::Board()->GetRTSPIP(address);
    return address;
  }
  std::string ServersLog() const { return root.Exists("/.board/servers.log") ? root.ReadFile("/.board/servers.log") : ""; }

  // The servers are sim_ovidra, which notes each start: these tests are of
  // the starts, not of the servers.
  TestRoot root{{"--server-stand-ins"}};
  ExecutorProcess executor{root};
  LanProcess lan{root};
  RecordingNeighbours neighbours;
  FakeClock clock;
  calib_conf* conf = nullptr;
  std::unique_ptr<NetworkManager> manager;
};

TEST_F(NetworkManagerTest, AStaticAddressWithItsDefaultRoute) {
  ASSERT_TRUE(lan.Start()) << lan.Output();
  LogCapture log;
  NetworkManager& network = Configured();
  EXPECT_FALSE(network.DhcpMode());
  // The gateway also stands as the interface's peer address (the
  // destination address the box sets beside the route).
  const std::string address = Shell("ip -4 addr show eth0");
  EXPECT_NE(address.find("inet 192.168.1.5 peer 192.168.1.1/24"), std::string::npos) << address;
  EXPECT_NE(Shell("ip route").find("default via 192.168.1.1 dev eth0 metric 20"), std::string::npos)
      << Shell("ip route");
  EXPECT_TRUE(log.Contains("net : eth0 add v4 IP 192.168.1.5 NM 255.255.255.0"));
  EXPECT_TRUE(log.Contains("net : eth0 add v4 GW 192.168.1.1"));
  network.Pass();
  EXPECT_TRUE(network.GetEthConnect(false));
  EXPECT_TRUE(network.GetEthConnect(true));
  // That pass started the servers on the static address; later ones find
  // them (the executor answers a background start before it has run).
  EXPECT_TRUE(WaitUntil([] { return Processes("vistra") == 1 && Processes("ovidra") == 1; }));
  network.Pass();
  EXPECT_EQ(Processes("vistra"), 1);
  EXPECT_EQ(Processes("ovidra"), 1);
  EXPECT_EQ(RtspAddress(), "192.168.1.5");
  char text[kNetAddressTextSize] = {};
  EXPECT_TRUE(network.GetIP(text, "eth0"));
  EXPECT_STREQ(text, "192.168.1.5");
  // Before a reboot both go.
  network.NetProcDown();
  EXPECT_TRUE(WaitUntil([] { return Processes("vistra") == 0 && Processes("ovidra") == 0; }));
  EXPECT_FALSE(network.GetEthConnect(false));
}

TEST_F(NetworkManagerTest, AnAddressClashWithTheUsbNetworkTakesEthernetDownOnce) {
  struct Case {
    const char* eth;
    const char* usb;
    bool clash;
  };
  for (const Case& c : {Case{"192.168.1.5", "192.168.1.20", true}, Case{"10.0.0.5", "10.0.1.5", false}}) {
    SCOPED_TRACE(c.eth);
    NetworkManager::ResetProcessState();
    LanProcess lan(root);
    ASSERT_TRUE(lan.Start({"--no-dhcp"})) << lan.Output();
    SetText(conf->ETH.IP, c.eth);
    NetworkManager& network = Configured();
    ASSERT_NE(Shell("ip -4 addr show eth0").find(std::string("inet ") + c.eth), std::string::npos);
    Shell(std::string("ip addr add ") + c.usb + "/24 dev usb0 && ip link set usb0 up");
    // The kernel marks the link running (its operational state) a moment
    // after it is set up, by its link watch, not with the command.
    ASSERT_TRUE(WaitUntil([] { return Shell("ip -o link show usb0").find(" state UP ") != std::string::npos; }))
        << Shell("ip -o link show usb0");
    network.Pass();
    EXPECT_TRUE(network.NetUSB());
    EXPECT_EQ(network.IpConflict(), c.clash);
    EXPECT_EQ(net_isup("eth0"), c.clash ? 0 : 1);
    if (c.clash) {
      // Raised again by hand, it stays up.
      Shell("ip link set eth0 up");
      network.Pass();
      network.Pass();
      EXPECT_EQ(net_isup("eth0"), 1);
    }
    manager.reset();
  }
}

TEST_F(NetworkManagerTest, DhcpLeaseThenTheServersOnTheLeasedAddress) {
  ASSERT_TRUE(lan.Start()) << lan.Output();
  conf->ETH.DHCP = true;
  LogCapture log;
  NetworkManager& network = Configured();
  EXPECT_TRUE(network.DhcpMode());
  EXPECT_FALSE(network.GetEthConnect(true));
  // The lease may take a few passes (eth0's carrier, the server's offer).
  EXPECT_TRUE(WaitUntil([&] {
    network.Pass();
    return network.DhcpDone();
  })) << executor.Log();
  const std::string address = Shell("ip -4 -o addr show eth0");
  ASSERT_NE(address.find("inet 192.168.1.1"), std::string::npos) << address;
  const std::string lease = address.substr(address.find("inet ") + 5, address.find('/') - address.find("inet ") - 5);
  EXPECT_TRUE(network.GetEthConnect(true));
  EXPECT_NE(Shell("ip route").find("default via 192.168.1.1 dev eth0"), std::string::npos);
  // The pass that got the lease started the server.
  EXPECT_TRUE(WaitUntil([] { return Processes("vistra") == 1; }));
  network.Pass();
  network.Pass();
  EXPECT_EQ(log.Count("eth0 dhcp success!!!!!!!!!!!!"), 1);
  EXPECT_EQ(Processes("vistra"), 1);
  EXPECT_EQ(RtspAddress(), lease);
  EXPECT_TRUE(network.CheckVistraOn());
  // The pulled cable: Ethernet is down at the next pass.
  ASSERT_TRUE(lan.SetCable("eth0", false));
  EXPECT_TRUE(WaitUntil([&] {
    network.Pass();
    return !network.GetEthConnect(false);
  }));
  // The client of eth0 goes with the manager.
  manager.reset();
  EXPECT_TRUE(WaitUntil([] { return Processes("udhcpc") == 0; }));
}

TEST_F(NetworkManagerTest, Model36TakesDhcpAndRunsNoServers) {
  ASSERT_TRUE(lan.Start()) << lan.Output();
  LogCapture log;
  NetworkManager& network = Configured(kModel36Serial);
  EXPECT_TRUE(network.DhcpMode());
  EXPECT_TRUE(conf->ETH.DHCP);
  EXPECT_TRUE(WaitUntil([&] {
    network.Pass();
    return network.DhcpDone();
  }));
  network.Pass();
  EXPECT_EQ(Processes("vistra"), 0);
  EXPECT_EQ(Processes("ovidra"), 0);
  const size_t before = executor.Log().size();
  network.NetProcDown();
  EXPECT_EQ(executor.Log().substr(before).find("kill"), std::string::npos);
}

TEST_F(NetworkManagerTest, LinkModeRestartsTheMediaServerOnTheBridge) {
  ASSERT_TRUE(lan.Start({"--no-dhcp"})) << lan.Output();
  conf->ZUNA_LINK.enable = true;
  NetworkManager& network = Configured();
  EXPECT_EQ(neighbours.Count("ZUNALinkManager::Start"), 1u);
  EXPECT_NE(Shell("bridge link").find("eth0"), std::string::npos) << Shell("bridge link");
  // The pass that sees eth0 running starts the server; the next ones find
  // it (a server still starting is not yet seen, so the test lets it come
  // up between passes).
  ASSERT_TRUE(WaitUntil([&] {
    network.Pass();
    return network.GetEthConnect(false);
  }));
  ASSERT_TRUE(WaitUntil([&] { return Processes("vistra") == 1 && Count(ServersLog(), "vistra started") == 1; }))
      << ServersLog();
  EXPECT_EQ(RtspAddress(), LanProcess::kBridgeAddress);
  EXPECT_TRUE(SharedManager::Board()->GetUseBridge());
  network.Pass();
  EXPECT_EQ(Processes("vistra"), 1);
  Shell("kill -9 $(pidof vistra)");
  ASSERT_TRUE(WaitUntil([] { return Processes("vistra") == 0; }));
  // Configuring the bridge again meets its route: the server comes back
  // at the next pass.
  network.Pass();
  EXPECT_TRUE(WaitUntil([&] { return Processes("vistra") == 1 && Count(ServersLog(), "vistra started") == 2; }))
      << ServersLog();
  network.StopZUNARec();
  EXPECT_EQ(neighbours.Count("ZUNALinkManager::ThreadStop"), 1u);
  // The executor answers a background command before it has run.
  EXPECT_TRUE(WaitUntil([] { return net_isup("eth0") == 0; }));
}

TEST_F(NetworkManagerTest, TheClockIsSetFromNtpOncePerRun) {
  ASSERT_TRUE(lan.Start()) << lan.Output();
  conf->ETH.NTP_USE = 1;
  SetText(conf->ETH.NTP_URL, LanProcess::kGateway);
  LogCapture log;
  NetworkManager& network = Configured();
  // chronyd answers once it runs: a try or two may go.
  EXPECT_TRUE(WaitUntil([&] {
    network.Pass();
    return network.TimeIsAdapted() || network.NtpTriesLeft() == 0;
  }));
  EXPECT_TRUE(network.TimeIsAdapted()) << log.Text();
  for (int pass = 0; pass < 3; ++pass) network.Pass();
  EXPECT_EQ(Count(executor.Log(), "tool hwclock -wu"), 1);
  EXPECT_EQ(log.Count("setting Network Time Protocol..."), 1);
  EXPECT_TRUE(root.Exists("/.board/clock-offset"));
}

TEST_F(NetworkManagerTest, AnNtpServerThatIsNotThereCostsTenTriesAtMost) {
  ASSERT_TRUE(lan.Start({"--no-dhcp"})) << lan.Output();
  conf->ETH.NTP_USE = 1;
  SetText(conf->ETH.NTP_URL, "127.0.0.1");
  LogCapture log;
  NetworkManager& network = Configured();
  for (int pass = 0; pass < 14; ++pass) network.Pass();
  EXPECT_EQ(log.Count("name: 127.0.0.1 ip: 127.0.0.1"), NetworkManager::kNtpTries);
  EXPECT_EQ(network.NtpTriesLeft(), 0);
  EXPECT_FALSE(network.TimeIsAdapted());
  EXPECT_EQ(Count(executor.Log(), "hwclock"), 0);
}

TEST_F(NetworkManagerTest, TheThreadPassesOnceASecondOfItsClockAndStopsAtOnce) {
  ASSERT_TRUE(lan.Start({"--no-dhcp"})) << lan.Output();
  NetworkManager& network = Configured();
  ASSERT_EQ(network.Start(0, 0), 0);
  // Nothing happens while the driven clock stands.
  EXPECT_FALSE(network.GetEthConnect(false));
  EXPECT_TRUE(WaitUntil([&] {
    clock.Advance(std::chrono::milliseconds(250));
    return network.GetEthConnect(false);
  }));
  network.ThreadStop();
  EXPECT_EQ(network.StopUntilExit(), 1);
}

TEST(NetNicTest, AddressChecks) {
  struct Valid {
    uint8_t ip[4];
    int valid;
  };
  for (const Valid& c : {Valid{{0, 0, 0, 0}, 0}, Valid{{127, 0, 0, 1}, 0}, Valid{{169, 254, 1, 1}, 0},
                         Valid{{255, 255, 255, 255}, 0}, Valid{{127, 1, 0, 0}, 1}, Valid{{240, 0, 1, 0}, 1},
                         Valid{{169, 1, 1, 1}, 1}, Valid{{192, 168, 1, 5}, 1}, Valid{{224, 0, 0, 9}, 0}}) {
    SCOPED_TRACE(std::to_string(c.ip[0]) + "." + std::to_string(c.ip[1]) + "." + std::to_string(c.ip[2]) + "." +
                 std::to_string(c.ip[3]));
    EXPECT_EQ(net_validv4(c.ip), c.valid);
  }
  struct Text {
    const char* text;
    uint8_t ip[4];
    bool logged;
  };
  for (const Text& c : {Text{"", {0, 0, 0, 0}, false}, Text{"1.2.3", {1, 2, 3, 0}, false},
                        Text{"192.168.1.5", {192, 168, 1, 5}, false}, Text{"300.1.1.1", {0, 0, 0, 0}, true},
                        Text{"1.2.x.4", {0, 0, 0, 0}, true}, Text{"1..3", {0, 0, 0, 0}, true},
                        Text{"-1.2.3.4", {0, 0, 0, 0}, true}, Text{"255.255.255.0", {255, 255, 255, 0}, false}}) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    uint8_t ip[4] = {9, 9, 9, 9};
    EXPECT_EQ(net_ipconv(c.text, ip), c.logged ? -1 : 0);
    EXPECT_EQ(std::vector<uint8_t>(ip, ip + 4), std::vector<uint8_t>(c.ip, c.ip + 4));
    EXPECT_EQ(log.Contains("invalid address text"), c.logged);
  }
}

TEST(NetNicTest, UnderARootInTheHostsNetworkNothingIsChanged) {
  TestRoot root;
  // The recorded host namespaces are this process's own: the guard must
  // refuse as it would on the host.
  std::string current;
  for (const auto& [kind, inode] : HostNamespaces::Current()) current += kind + ":" + std::to_string(inode) + " ";
  const char* before = std::getenv("KORA7_HOST_NS");
  const std::string saved = before != nullptr ? before : "";
  setenv("KORA7_HOST_NS", current.c_str(), 1);
  const std::string routes = Shell("ip route; ip -4 addr");
  LogCapture log;
  net_nic nic{};
  CopyText(nic.name, sizeof(nic.name), "lo");
  net_ipconv("10.9.8.7", nic.ip);
  net_ipconv("255.0.0.0", nic.mask);
  net_ipconv("10.9.8.1", nic.gw);
  ASSERT_EQ(net_open(&nic), 0);
  EXPECT_EQ(net_down(&nic), -1);
  EXPECT_EQ(net_setip_v4(&nic), -1);
  EXPECT_EQ(net_setgw_v4(&nic), -1);
  EXPECT_EQ(net_nic_configure(&nic, FakeClock()), -1);
  net_close(&nic);
  EXPECT_TRUE(log.Contains("net : lo: configuration refused outside the board's own network namespace"));
  EXPECT_EQ(Shell("ip route; ip -4 addr"), routes);
  setenv("KORA7_HOST_NS", saved.c_str(), 1);
}

}  // namespace
