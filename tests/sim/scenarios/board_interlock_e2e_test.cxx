// The interlock server and the LAN discovery responder of the real kora7 on
// the simulated board: eth0 cabled into sim/lan, the app played by a Python
// client with its own frame code (interlock_client.py) and socat, both run in
// the board's network namespace while the board runs.
#include <gtest/gtest.h>

#include <string>

#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

namespace {

std::string Ask(const ScenarioRun& run, int type, const std::string& bodyHex = "") {
  return run.InBoardNetwork(TestPaths::SourceDir() + "/tests/sim/scenarios/interlock_client.py 127.0.0.1 38813 " +
                                 std::to_string(type) + " " + bodyHex);
}

TEST(BoardInterlockTest, TheAppFindsTheBoxAndReadsItsVersionAndSerial) {
  ScenarioRun run("network-time");
  ASSERT_TRUE(run.Start(45.0));
  // The server listens once eth0 has its link.
  std::string version;
  ASSERT_TRUE(WaitUntil([&] {
    version = Ask(run, 14);
    return version.find("type=14") != std::string::npos;
  })) << version;
  EXPECT_NE(version.find("type=14 length=16 body=0000000000020803"), std::string::npos) << version;

  const std::string serial = Ask(run, 15);
  EXPECT_NE(serial.find("type=15 length=23 body=000000000e"), std::string::npos) << serial;
  // "admin" / "8261" in their 16-byte fields.
  const std::string login =
      Ask(run, 8, "61646d696e0000000000000000000000" "38323631000000000000000000000000");
  EXPECT_NE(login.find("type=8 length=9 body=0000000000"), std::string::npos) << login;
  // The configuration record: status 0, then Dip_Switch 1.
  const std::string conf = Ask(run, 20);
  EXPECT_NE(conf.find("type=20 length=804 body=0000000001"), std::string::npos) << conf;

  const std::string scan = run.InBoardNetwork("sh -c 'printf %s \"{\\\"api\\\":\\\"scan\\\",\\\"device_mask\\\":1}\" | "
           "socat -t 30 - UDP-DATAGRAM:127.0.0.1:8765' | tr -d '\\000'");
  EXPECT_NE(scan.find("\"api\": \"scan\""), std::string::npos) << scan;
  EXPECT_NE(scan.find("\"port\": 80"), std::string::npos) << scan;

  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  for (const char* told : {"interlock: Read_DeviceVersion request", "interlock: Login request",
                           "interlock: Read_Conf request", "LAN discovery: answered a scan"}) {
    EXPECT_NE(account.find(told), std::string::npos) << told << "\n" << account;
  }
}

}  // namespace
