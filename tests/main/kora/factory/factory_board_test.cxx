// Factory test mode on the simulated board, end to end: a root laid out
// without a serial number and with the test station's default script, run
// by sim/board/run-scenario (kora7, camera, GPS module, executor and the
// station in the board's own namespaces). Checked from outside: the
// station's log, the account, the recorded power-off, and the next run of
// the same root, which starts normally with the serial number written.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The station's script holds the box for the windows of its cases (a minute
// or so): it is followed line by line, each within the bound, until done.
bool WaitForScriptEnd(const TestRoot& root) {
  for (;;) {
    const std::string log = root.ReadFile("/.board/factory.log");
    if (log.find("script done") != std::string::npos) return true;
    if (!WaitUntil([&] { return root.ReadFile("/.board/factory.log").size() > log.size(); })) return false;
  }
}

TEST(FactoryBoardTest, TheStationRunsEveryCaseThenTheBoxStartsWithItsSerial) {
  TestRoot root({"--serial", "", "--factory-script", TestPaths::Source("sim/factory/default-script.txt")});
  const std::string runScenario = TestPaths::Source("sim/board/run-scenario");

  // Without the LAN the board has no eth0 and the station skips its Ethernet
  // case: the case reaches a peer at 192.168.10.2 port 200, which the
  // simulated LAN does not hold.
  setenv("KORA7_LAN", "0", 1);
  BoardProcess factoryRun(root, false);
  ASSERT_TRUE(factoryRun.Start({runScenario, root.path()}));
  ASSERT_TRUE(WaitForScriptEnd(root))
      << factoryRun.Output() << root.ReadFile("/.board/factory.log");

  const std::string log = root.ReadFile("/.board/factory.log");
  const std::vector<std::string> responses = LinesWith(log, "response ");
  // Every case of the script but Ethernet (no eth0 without the LAN).
  EXPECT_EQ(responses.size(), 20u) << log;
  for (const std::string& line : responses) EXPECT_NE(line.find("(as expected)"), std::string::npos) << line;
  EXPECT_EQ(LinesWith(log, "skipped Ethernet").size(), 1u) << log;
  // Unplugged once the serial number was written.
  EXPECT_TRUE(root.Exists("/.board/factory-script.txt.done"));

  // The account tells the factory mode and each answer.
  ASSERT_TRUE(factoryRun.WaitForOutput("factory: script done"))
      << factoryRun.Output();
  const std::string account = factoryRun.Output();
  EXPECT_NE(account.find("start-up: factory test mode"), std::string::npos) << account;
  EXPECT_NE(account.find("factory: Version → 4C 46 01 02 0A 5A 4B 73 74 64 02 08 03"), std::string::npos) << account;
  EXPECT_NE(account.find("factory: SetSerial → 4C 46 0B 02 09 25 03 0C 41 07 4B 52 02 26 4A FF (as expected)"),
            std::string::npos)
      << account;
  EXPECT_EQ(LinesWith(account, "(as expected)").size(), 20u) << account;

  // A power-off request ends the factory test.
  ASSERT_TRUE(factoryRun.Signal(SIGUSR1));
  const auto status = factoryRun.Wait();
  ASSERT_TRUE(status.has_value()) << factoryRun.Output();
  EXPECT_EQ(*status, 0) << factoryRun.Output();
  EXPECT_NE(root.ReadFile("/.board/power-state").find("poweroff"), std::string::npos);
  EXPECT_NE(factoryRun.Output().find("nothing of the board runs any more"), std::string::npos);

  // The same root again: a normal start with the serial number written; the
  // factory run's files moved aside first.
  BoardProcess normalRun(root, false);
  ASSERT_TRUE(normalRun.Start({runScenario, root.path(), "--duration", "1"}));
  const auto normalStatus = normalRun.Wait();
  ASSERT_TRUE(normalStatus.has_value()) << normalRun.Output();
  EXPECT_EQ(*normalStatus, 0) << normalRun.Output();
  EXPECT_NE(normalRun.Output().find("start-up: complete"), std::string::npos) << normalRun.Output();
  EXPECT_EQ(normalRun.Output().find("factory"), std::string::npos) << normalRun.Output();
  const std::string console = root.ReadFile("/.board/kora7.log");
  EXPECT_NE(console.find("SERIAL NUMBER : 25030c41074b520226"), std::string::npos) << console;
  EXPECT_EQ(console.find("FACTORY TEST MODE"), std::string::npos) << console;
  EXPECT_NE(root.ReadFile("/.board/runs/1/factory.log").find("script done"), std::string::npos);
}

}  // namespace
