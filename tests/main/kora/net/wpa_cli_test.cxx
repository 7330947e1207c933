// The wpa_cli functions of the network's process library, through the
// simulated executor: a scripted wpa_cli in the dongle's tool directory
// records the words it gets and prints the answer the test sets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "main/kora/net/net_process.h"
#include "tests/support/executor_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"

namespace {

class WpaCliTest : public ::testing::Test {
 protected:
  // SetUp replaces wpa_cli in the type-2 tool directory with a script. The script writes each
  // argument on its own line to wpa_cli.words and prints wpa_cli.answer, so a test sets the answer
  // first and reads the request afterwards. The executor starts only once the script is in place.
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    dongType(2);
    const std::string script = "#!/bin/sh\nfor word in \"$@\"; do printf '%s\\n' \"$word\"; done > " +
                               root.Path("/tmp/wpa_cli.words") + "\ncat " + root.Path("/tmp/wpa_cli.answer") +
                               "\n";
    root.WriteFile("/usr/sbin/8188eu_8188cu/wpa_cli", script);
    // The script must be executable for the executor to run it.
    ASSERT_EQ(chmod(root.Path("/usr/sbin/8188eu_8188cu/wpa_cli").c_str(), 0755), 0);
    ASSERT_TRUE(executor.Start()) << executor.Output();
  }
  void TearDown() override { dongType(0); }

  // The words the tool got after the control path and the interface.
  std::vector<std::string> Request() const {
    std::istringstream in(root.ReadFile("/tmp/wpa_cli.words"));
    std::vector<std::string> words;
    for (std::string line; std::getline(in, line);) words.push_back(line);
    // With fewer than two words, the raw lines are returned so the caller's comparison shows what
    // arrived.
    EXPECT_GE(words.size(), 2u);
    if (words.size() < 2) return words;
    // Every call here uses wlan0, and the control path lies under the test root.
    EXPECT_EQ(words[0], "-p" + root.Path("/var/run/wpa_supplicant"));
    EXPECT_EQ(words[1], "-iwlan0");
    return std::vector<std::string>(words.begin() + 2, words.end());
  }

  TestRoot root;
  ExecutorProcess executor{root};
};

TEST_F(WpaCliTest, RequestsAndTheirOkResults) {
  struct Case {
    const char* name;
    std::function<int()> call;
    const char* answer;
    int result;
    std::vector<std::string> words;
  };
  // The cases map "OK" to 2, "FAIL" to 1, other text to 0 and no output to -1. An ssid with a
  // blank arrives as one quoted word, an empty key sets key_mgmt NONE instead of psk, and a key is
  // quoted.
  const std::vector<Case> cases = {
      {"ap_scan", [] { return ap_scan("wlan0", 1); }, "OK\n", 2, {"ap_scan", "1"}},
      {"select FAIL", [] { return select_network("wlan0", 4); }, "FAIL\n", 1, {"select_network", "4"}},
      {"remove, other text", [] { return remove_network("wlan0", 0); }, "UNKNOWN COMMAND\n", 0,
       {"remove_network", "0"}},
      {"nothing printed", [] { return ap_scan("wlan0", 1); }, "", -1, {"ap_scan", "1"}},
      {"ssid with a blank", [] { return set_network_ssid("wlan0", 2, "my net"); }, "OK\n", 2,
       {"set_network", "2", "ssid", "\"my net\""}},
      {"open network", [] { return set_network_psk("wlan0", 2, ""); }, "OK\n", 2,
       {"set_network", "2", "key_mgmt", "NONE"}},
      {"key", [] { return set_network_psk("wlan0", 2, "pexal7391"); }, "OK\n", 2,
       {"set_network", "2", "psk", "\"pexal7391\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.WriteFile("/tmp/wpa_cli.answer", c.answer);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(Request(), c.words);
  }
}

TEST_F(WpaCliTest, AddNetworkGivesTheNewId) {
  root.WriteFile("/tmp/wpa_cli.answer", "3\n");
  // add_network returns the id the tool printed, and -1 when it prints FAIL.
  EXPECT_EQ(add_network("wlan0"), 3);
  EXPECT_EQ(Request(), std::vector<std::string>{"add_network"});
  root.WriteFile("/tmp/wpa_cli.answer", "FAIL\n");
  EXPECT_EQ(add_network("wlan0"), -1);
}

TEST_F(WpaCliTest, AKeyWithShellCharactersIsOneArgumentAndNeverLogged) {
  LogCapture log;
  root.WriteFile("/tmp/wpa_cli.answer", "OK\n");
  // The key's quote and semicolon must stay inside one quoted argument. No reboot tool may run,
  // the board's power state must not mention reboot, and the captured log must not contain the
  // key.
  const std::string key = "a'b;reboot";
  EXPECT_EQ(set_network_psk("wlan0", 0, key), 2);
  EXPECT_EQ(Request(), (std::vector<std::string>{"set_network", "0", "psk", "\"a'b;reboot\""}));
  EXPECT_EQ(executor.Log().find("tool reboot"), std::string::npos) << executor.Log();
  // An absent power-state file passes; only a file that mentions reboot fails.
  EXPECT_FALSE(root.Exists("/.board/power-state") && root.ReadFile("/.board/power-state").find("reboot") !=
                                                         std::string::npos);
  EXPECT_FALSE(log.Contains(key));
}

TEST_F(WpaCliTest, TheToolDirectoryFollowsTheDongle) {
  EXPECT_EQ(wifi_tool_dir(), "/usr/sbin/8188eu_8188cu/");
  // Types 3 and 4 select 8821cu_8188fu; type 1, like SetUp's type 2, selects 8188eu_8188cu.
  for (int type : {3, 4}) {
    dongType(type);
    EXPECT_EQ(wifi_tool_dir(), "/usr/sbin/8821cu_8188fu/");
  }
  dongType(1);
  EXPECT_EQ(wifi_tool_dir(), "/usr/sbin/8188eu_8188cu/");
}

}  // namespace
