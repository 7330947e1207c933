// The Wi-Fi process library against the simulated executor's dongle tools:
// the tool directory holds scripts that hand over to the executor's tools
// of the same name, as on the simulated board.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "main/kora/base/device_string.h"
#include "main/kora/net/net_process.h"
#include "main/kora/system/device_runner.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"
#include "tests/support/wifi_dongle_tools.h"

namespace {

// Each test gets its own TestRoot and an executor started on it. SetUp picks dongle type 2 before
// installing the tools and starting the executor, so a test uses the 8188eu_8188cu tool directory
// unless it changes the type itself.
class WifiToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespace check comes first, so outside the board's namespaces the test stops before the
    // dongle type, the root or the executor is touched.
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    dongType(2);
    ASSERT_TRUE(WifiDongleTools::Install(root, ""));
    ASSERT_TRUE(executor.Start()) << executor.Output();
  }
  void TearDown() override {
    // Any wpa_supplicant a test left running is stopped before the dongle type goes back to 0.
    stop_wpa_supplicant();
    dongType(0);
  }

  // The output lines of `command` run through the executor.
  static std::vector<std::string> Output(const char* command) {
    DeviceRunner runner;
    // The status check is non-fatal, so when a command fails its printed lines are still collected
    // and returned.
    EXPECT_EQ(runner.RunCommand(command), 0) << command;
    std::vector<std::string> lines;
    for (int index = 0; index < runner.GetResultLineCount(); ++index) {
      DeviceString line;
      // A line GetResultLine cannot read is skipped rather than kept as an empty string.
      if (runner.GetResultLine(index, line)) lines.emplace_back(line.c_str());
    }
    return lines;
  }

  TestRoot root;
  ExecutorProcess executor{root};
};

TEST_F(WifiToolsTest, WpaSupplicantStartsInTheBackgroundAndStops) {
  EXPECT_FALSE(is_start_wpa_supplicant());
  // With no supplicant running, ap_scan gives 0. Once one runs, the same request gives 2, the
  // result wpa_cli_test expects for an "OK" answer.
  EXPECT_EQ(ap_scan("wlan0", 1), 0) << "wpa_cli reaches no wpa_supplicant yet";
  start_wpa_supplicant("wlan0");
  // The start call can return before the supplicant is up, since the logged command carries -B, so
  // the test polls instead of checking once.
  ASSERT_TRUE(WaitUntil([] { return is_start_wpa_supplicant(); }));
  EXPECT_TRUE(executor.WaitForLog("tool wpa_supplicant -Dwext -iwlan0 -c" +
                                  root.Path("/usr/sbin/8188eu_8188cu/wpa.conf") + " -B"));
  EXPECT_EQ(ap_scan("wlan0", 1), 2);
  EXPECT_EQ(add_network("wlan0"), 0);
  // Each add_network asks the running supplicant for a new network, so two calls give ids 0 and
  // then 1.
  EXPECT_EQ(add_network("wlan0"), 1);
  stop_wpa_supplicant();
  EXPECT_TRUE(WaitUntil([] { return !is_start_wpa_supplicant(); }));
}

TEST_F(WifiToolsTest, WpaSupplicantWithoutItsConfigurationDoesNotRun) {
  // Type 3 moves the tool directory to 8821cu_8188fu. With that directory's wpa.conf removed, the
  // start command is still logged, but no supplicant may be left running.
  dongType(3);
  ::unlink(root.Path("/usr/sbin/8821cu_8188fu/wpa.conf").c_str());
  start_wpa_supplicant("wlan0");
  EXPECT_TRUE(executor.WaitForLog("tool wpa_supplicant -Dwext -iwlan0 -c" +
                                  root.Path("/usr/sbin/8821cu_8188fu/wpa.conf") + " -B"));
  // The start is sent without waiting for its output: ask once more
  // through the executor, which serves in order.
  Output("true");
  EXPECT_FALSE(is_start_wpa_supplicant());
}

TEST_F(WifiToolsTest, ScanningForANetwork) {
  start_wpa_supplicant("wlan0");
  ASSERT_TRUE(WaitUntil([] { return is_start_wpa_supplicant(); }));
  // "seen" lists depot with WPA2 flags and is found after 3 s. "not seen" lists only depot2, so
  // the name must match whole; like a missing results file, it gives -4 after 4 s. A refused scan
  // gives -2 at once.
  struct Case {
    const char* name;
    const char* results;  // null: no results file
    const char* failing;
    int expected;
    long long seconds;  // waited on the clock
  } const cases[] = {
      {"seen", "02:00:00:00:01:06\t2437\t-60\t[WPA2-PSK-CCMP][ESS]\tdepot\n", "", 0, 3},
      {"not seen", "02:00:00:00:01:06\t2437\t-60\t[ESS]\tdepot2\n", "", -4, 4},
      {"no results", nullptr, "", -4, 4},
      {"scan refused", nullptr, "scan\n", -2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(root.Path("/.board/wpa-scan-results").c_str());
    // A null results field leaves the file absent, since it was just removed.
    if (c.results != nullptr) root.WriteFile("/.board/wpa-scan-results", c.results);
    // The failure file is written in every case; an empty one refuses no request.
    root.WriteFile("/.board/wpa-cli-fail", c.failing);
    // Each case gets a fresh clock, so the elapsed seconds count only that case's waits on it.
    FakeClock clock;
    const auto start = clock.SteadyNow();
    EXPECT_EQ(scanning_ap("depot", clock), c.expected);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.SteadyNow() - start).count(), c.seconds);
  }
}

TEST_F(WifiToolsTest, LsusbListsTheBoardsDevices) {
  // With no usb-devices file, lsusb prints nothing.
  EXPECT_TRUE(Output("lsusb").empty());
  // The comment line and the line without a vendor:product id are dropped. Each kept line becomes
  // Bus 001, numbered from Device 002 upward, with its description kept when one is given.
  root.WriteFile("/.board/usb-devices", "# the board's USB devices\n0bda:8179 Realtek RTL8188EUS\nnot-an-id\n1d6b:0002\n");
  EXPECT_EQ(Output("lsusb"), (std::vector<std::string>{"Bus 001 Device 002: ID 0bda:8179 Realtek RTL8188EUS",
                                                       "Bus 001 Device 003: ID 1d6b:0002"}));
}

// The steps share state and run in order. A second insmod of a loaded module exits 1 and leaves it
// loaded, and a second rmmod also exits 1. Loading 8192cu with a parameter adds /sys/module/8192cu
// while 8188eu stays unloaded.
TEST_F(WifiToolsTest, ModulesComeAndGoUnderSysModule) {
  const std::string eu = root.Path("/kora7/modules/8188eu.ko");
  const std::string cu = root.Path("/kora7/modules/8192cu.ko");
  struct Step {
    std::string command;
    int status;
    bool loaded;
  } const steps[] = {
      {"insmod " + eu, 0, true},  {"insmod " + eu, 1, true},
      {"rmmod " + eu, 0, false},  {"rmmod " + eu, 1, false},
      {"insmod " + cu + " rtw_power_mgnt=2", 0, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    // Stderr is discarded and the exit status echoed, so the status is the only expected line.
    EXPECT_EQ(Output((step.command + " 2>/dev/null; echo $?").c_str()), std::vector<std::string>{std::to_string(step.status)});
    EXPECT_EQ(root.Exists("/sys/module/8188eu"), step.loaded);
  }
  EXPECT_TRUE(root.Exists("/sys/module/8192cu"));
}

TEST_F(WifiToolsTest, IwlistScansTheBoardsNetworks) {
  // With no iwlist-scan file, the tool prints its canned scan: six Channel or Quality lines, the
  // fifth naming channel 11. Writing the file replaces that output, here with a line that matches
  // neither word.
  const std::vector<std::string> canned = Output("iwlist wlan0 scan | grep -E 'Channel|Quality'");
  ASSERT_EQ(canned.size(), 6u);
  EXPECT_NE(canned[4].find("(Channel 11)"), std::string::npos);
  root.WriteFile("/.board/iwlist-scan", "wlan0     No scan results\n");
  EXPECT_TRUE(Output("iwlist wlan0 scan | grep -E 'Channel|Quality'").empty());
}

}  // namespace
