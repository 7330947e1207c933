// The box's network on the simulated board, end to end: the real kora7's
// network manager on eth0 of the board's own network namespace, cabled into
// sim/lan (a DHCP server and chronyd on the gateway), the servers it starts
// played by sim/ovidra. Checked from outside: the account, the kernel's
// addresses and routes in the board's namespace (read while the board
// runs), the executor's log, the recorded clock offset and the servers'
// starts. The same board's interlock server and LAN discovery responder
// answer the app, played by a Python client with its own frame code
// (interlock_client.py) and socat in the board's network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <string>

#include "tests/sim/scenarios/account_text.h"
#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

namespace {

using account_text::Count;
using account_text::Has;
using account_text::InOrder;

// The app's request of `type` to kora7's interlock server, as
// interlock_client.py prints the reply ("type=14 length=16 body=...").
std::string Ask(const ScenarioRun& run, int type, const std::string& bodyHex = "") {
  return run.InBoardNetwork(TestPaths::SourceDir() + "/tests/sim/scenarios/interlock_client.py 127.0.0.1 38813 " +
                            std::to_string(type) + " " + bodyHex);
}

// What the app read from the box.
struct AppReplies {
  std::string version;
  std::string serial;
  std::string login;
  std::string conf;
  std::string scan;
};

// The app finds the box and reads its version, serial number, login and
// configuration record; the discovery responder answers its scan. The
// server listens once eth0 has its link.
AppReplies PlayTheApp(const ScenarioRun& run) {
  AppReplies app;
  if (!WaitUntil([&] {
        app.version = Ask(run, 14);
        return app.version.find("type=14") != std::string::npos;
      })) {
    return app;
  }
  app.serial = Ask(run, 15);
  // "admin" / "8261" in their 16-byte fields.
  app.login = Ask(run, 8, "61646d696e0000000000000000000000" "38323631000000000000000000000000");
  app.conf = Ask(run, 20);
  app.scan = run.InBoardNetwork("sh -c 'printf %s \"{\\\"api\\\":\\\"scan\\\",\\\"device_mask\\\":1}\" | "
           "socat -t 30 - UDP-DATAGRAM:127.0.0.1:8765' | tr -d '\\000'");
  return app;
}

// One board serves the network's checks and the app's: the interlock
// server and the LAN discovery responder answer on the same box, the app
// asking beside the network's looks as on a board of its own.
TEST(BoardNetworkTest, TheLeaseTheServersTheClockFromNtpOnceAndTheAppFindsTheBox) {
  ScenarioRun run("network-time");
  ASSERT_TRUE(run.Start(45.0));
  std::future<AppReplies> app = std::async(std::launch::async, PlayTheApp, std::cref(run));
  // The address, the servers and the clock come in the network manager's
  // first passes; look at the kernel's view while the board runs. The wait
  // counts from the scenario clock's start, so a start-up that a loaded
  // machine slows does not eat into it.
  ASSERT_TRUE(run.WaitForZero()) << run.Account();
  ASSERT_TRUE(WaitUntil([&] { return Has(run.Account(), "clock: set from NTP"); })) << run.Account();
  const std::string addresses = run.InBoardNetwork("ip -4 addr show dev eth0");
  const std::string routes = run.InBoardNetwork("ip -4 route");

  const AppReplies replies = app.get();
  EXPECT_NE(replies.version.find("type=14 length=16 body=0000000000020803"), std::string::npos) << replies.version;
  EXPECT_NE(replies.serial.find("type=15 length=23 body=000000000e"), std::string::npos) << replies.serial;
  EXPECT_NE(replies.login.find("type=8 length=9 body=0000000000"), std::string::npos) << replies.login;
  // The configuration record: status 0, then Dip_Switch 1.
  EXPECT_NE(replies.conf.find("type=20 length=804 body=0000000001"), std::string::npos) << replies.conf;
  EXPECT_NE(replies.scan.find("\"api\": \"scan\""), std::string::npos) << replies.scan;
  EXPECT_NE(replies.scan.find("\"port\": 80"), std::string::npos) << replies.scan;

  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();

  std::smatch lease;
  ASSERT_TRUE(std::regex_search(account, lease, std::regex(R"(network: eth0 (192\.168\.1\.\d+)/24 \(DHCP\))")))
      << account;
  const std::string address = lease[1];
  EXPECT_TRUE(InOrder(account, {lease.str(0), "network: vistra started (RTSP address " + address + ")",
                                "clock: set from NTP ("}))
      << account;
  EXPECT_TRUE(Has(account, "network: ovidra started")) << account;
  // chronyd serves the host's time, which is the board's (nothing set it
  // before): the clock hardly moves (whole seconds, and the date command's
  // way through a busy executor lags a little). The GPS module's time is
  // not taken.
  std::smatch step;
  ASSERT_TRUE(std::regex_search(account, step, std::regex(R"(clock: set from NTP \((-?\d+) s\))"))) << account;
  EXPECT_LE(std::abs(std::stoi(step[1])), 5) << account;
  EXPECT_FALSE(Has(account, "GPS: clock set")) << account;

  EXPECT_TRUE(Has(addresses, "inet " + address + "/24")) << addresses;
  EXPECT_TRUE(Has(routes, "default via 192.168.1.1 dev eth0")) << routes;

  // The cable out and back: the box keeps its lease and its servers.
  EXPECT_TRUE(InOrder(account, {"clock: set from NTP", "network: eth0 cable out", "network: eth0 cable in"}))
      << account;
  EXPECT_EQ(Count(account, "(DHCP)"), 1u) << account;
  EXPECT_EQ(Count(account, "network: vistra started"), 1u) << account;
  EXPECT_EQ(Count(run.root().ReadFile("/.board/servers.log"), "vistra started"), 1u);

  // The clock was set once, and the RTC written once after it.
  EXPECT_EQ(Count(run.root().ReadFile("/.board/executor.log"), "tool hwclock -wu"), 1u);
  EXPECT_FALSE(run.root().ReadFile("/.board/clock-offset").empty());

  for (const char* told : {"interlock: Read_DeviceVersion request", "interlock: Login request",
                           "interlock: Read_Conf request", "LAN discovery: answered a scan"}) {
    EXPECT_TRUE(Has(account, told)) << told << "\n" << account;
  }
}

TEST(BoardNetworkTest, AStaticAddressWithTheDefaultRouteAtMetricTwenty) {
  // The quiet scenario keeps the settings' static address (10.0.0.18/24,
  // gateway 10.0.0.1, the LAN's gateway too).
  ScenarioRun run("quiet");
  ASSERT_TRUE(run.Start(10.0));
  ASSERT_TRUE(WaitUntil([&] { return Has(run.Account(), "network: vistra started"); })) << run.Account();
  const std::string routes = run.InBoardNetwork("ip -4 route");
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  EXPECT_TRUE(InOrder(account, {"network: eth0 10.0.0.18/24 (static)",
                                "network: vistra started (RTSP address 10.0.0.18)"}))
      << account;
  EXPECT_TRUE(Has(routes, "default via 10.0.0.1 dev eth0 metric 20")) << routes;
  EXPECT_FALSE(Has(account, "clock: set from NTP")) << account;
}

}  // namespace
