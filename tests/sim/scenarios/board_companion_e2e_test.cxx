// The companion camera and the Wi-Fi dongle on the simulated board, end to
// end: the real kora7 with its Wi-Fi module manager on the board's dongle
// stand-ins (the executor's lsusb, insmod, hostapd) and, in link mode, its
// companion links to the simulated camera (sim/zuna) on the LAN side of br0.
// Checked from outside: the account, the processes and bridge ports of the
// board's namespaces (read while it runs), the vibrator's writes in the
// executor's log, the camera's own log (read by Python's json).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/sim/scenarios/account_text.h"
#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/lan_process.h"
#include "tests/support/wait_until.h"

namespace {

using account_text::Count;
using account_text::Has;
using account_text::InOrder;

// The board's processes named `name`.
int ProcessesNamed(const ScenarioRun& run, const std::string& name) {
  int count = 0;
  for (pid_t pid : run.ProcessesLeft()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++count;
  }
  return count;
}

// Scenario time of the first account line holding `text`.
std::optional<double> AccountTime(const std::string& account, const std::string& text) {
  std::istringstream lines(account);
  static const std::regex stamp(R"(^\s*(-?[0-9]+\.[0-9]+) s  )");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (Has(line, text) && std::regex_search(line, match, stamp)) return std::stod(match[1]);
  }
  return std::nullopt;
}

// The send times (steady seconds) of the first pulse of each of the
// motor's one-shot episodes in the executor's log, with their pulses: a
// pulse is the trigger "oneshot" with invert 1; an episode ends when the
// trigger leaves "oneshot".
std::vector<std::pair<double, int>> OneShotEpisodes(const std::string& executorLog) {
  static const std::regex write(
      R"(^\[[0-9.]+ ([0-9.]+)\] request .* text=echo '?([^' ]*)'? > '?[^']*/sys/class/leds/vibrator/(trigger|invert)'?$)");
  std::vector<std::pair<double, int>> episodes;
  std::vector<double> pulses;
  std::istringstream lines(executorLog);
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, match, write)) continue;
    if (match[3] == "invert") {
      if (match[2] == "1") pulses.push_back(std::stod(match[1]));
    } else if (match[2] != "oneshot" && !pulses.empty()) {
      episodes.emplace_back(pulses.front(), static_cast<int>(pulses.size()));
      pulses.clear();
    }
  }
  return episodes;
}

// What Python's json makes of the camera's log: "ok <lines> <answers>" when
// every line is a JSON object and every answer carries the box's error
// code, else the first line it could not read.
std::string ReadByPython(const std::string& path) {
  const std::string program =
      "import json, sys\n"
      "lines = answers = 0\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    entry = json.loads(line)\n"
      "    assert isinstance(entry, dict), line\n"
      "    if entry['what'] == 'answer':\n"
      "        assert isinstance(entry['data']['kora_error'], int), line\n"
      "        answers += 1\n"
      "    lines += 1\n"
      "print('ok', lines, answers)\n";
  const std::string script = path + ".check.py";
  std::ofstream(script) << program;
  return LanProcess::Shell("/usr/bin/python3 " + script + " " + path);
}

TEST(BoardCompanionTest, TheDefaultBoardBridgesOneAccessPoint) {
  ScenarioRun run("quiet");
  ASSERT_TRUE(run.Start(30.0));
  // The access point comes once the dongle is known and its channel chosen;
  // look at the board's processes and bridge while it runs.
  ASSERT_TRUE(WaitUntil([&] { return Has(run.Account(), "Wi-Fi: RTL8188EU, access point KORA22_S"); }))
      << run.Account();
  EXPECT_TRUE(WaitUntil([&] { return ProcessesNamed(run, "hostapd") == 1; }));
  const std::string bridge = run.InBoardNetwork("bridge link");
  EXPECT_TRUE(std::regex_search(bridge, std::regex(R"(: wlan0@\S+: .* master br0 )"))) << bridge;
  EXPECT_EQ(ProcessesNamed(run, "hostapd"), 1);
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  // The access point is named after the box's serial number.
  EXPECT_TRUE(InOrder(account, {"Wi-Fi: module on", "Wi-Fi: RTL8188EU, access point KORA22_S250312A7KR0125"}))
      << account;
  EXPECT_EQ(Count(account, "Wi-Fi: RTL8188EU, access point"), 1u) << account;
  EXPECT_FALSE(Has(account, "Wi-Fi: hostapd refused")) << account;
  EXPECT_FALSE(Has(account, "Wi-Fi: module off")) << account;
}

// The first diagnosis word in `account` that holds `bit`, or 0.
int DiagnosisWordWith(const std::string& account, int bit) {
  static const std::regex word(R"(self-test: diagnosis word (\d+))");
  for (auto it = std::sregex_iterator(account.begin(), account.end(), word); it != std::sregex_iterator(); ++it) {
    const int value = std::stoi((*it)[1]);
    if ((value & bit) != 0) return value;
  }
  return 0;
}

TEST(BoardCompanionTest, ABoxWithoutItsDongleReportsItAfterTwentyLooks) {
  ScenarioRun run("no-dongle");
  ASSERT_TRUE(run.Start(120.0));
  // Twenty looks half a second apart, then the report: the run ends once
  // it is there (a power-off request).
  ASSERT_TRUE(WaitUntil([&] { return DiagnosisWordWith(run.Account(), 64) != 0; })) << run.Account();
  ASSERT_TRUE(run.Signal(SIGUSR1));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  EXPECT_TRUE(InOrder(
      account, {"Wi-Fi: module on", "self-test: diagnosis word " + std::to_string(DiagnosisWordWith(account, 64))}))
      << account;
  EXPECT_FALSE(Has(account, "Wi-Fi: RTL")) << account;
  // The looks end with the report.
  const std::string executor = run.root().ReadFile("/.board/executor.log");
  EXPECT_EQ(Count(executor, " text=lsusb\n"), 20u);
}

TEST(BoardCompanionTest, TheCompanionCameraBuzzesTheDriverAndComesBack) {
  ScenarioRun run("companion");
  ASSERT_TRUE(run.Start(34.0));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  EXPECT_TRUE(InOrder(account, {"companion camera: connected", "companion camera: pattern 54 (evt 0x4, vib 0x4)",
                                "companion camera: pattern 52 (evt 0x1, vib 0x1)", "companion camera: gone",
                                "companion camera: connected"}))
      << account;
  // Each warning while the camera reports its event (5 s and 15 s), never
  // before; the camera gone once the cable is out (22 s to 26 s).
  const auto strong = AccountTime(account, "companion camera: pattern 54");
  const auto lesser = AccountTime(account, "companion camera: pattern 52");
  const auto gone = AccountTime(account, "companion camera: gone");
  ASSERT_TRUE(strong && lesser && gone) << account;
  EXPECT_GE(*strong, 5.0) << account;
  EXPECT_LT(*strong, 15.0) << account;
  EXPECT_GE(*lesser, 15.0) << account;
  EXPECT_LT(*lesser, 22.0) << account;
  EXPECT_GE(*gone, 22.0) << account;
  EXPECT_EQ(Count(account, "companion camera: pattern"), 2u) << account;

  // The motor: one episode of one-shot pulses for each of the camera's
  // warnings, begun while the camera reported it (a busy machine may
  // stretch a pattern's rhythm, not move its start before its cause), and
  // still at the end.
  const auto zero = run.Zero();
  ASSERT_TRUE(zero.has_value());
  const auto episodes = OneShotEpisodes(run.root().ReadFile("/.board/executor.log"));
  ASSERT_EQ(episodes.size(), 2u) << run.root().ReadFile("/.board/executor.log");
  EXPECT_GE(episodes[0].first - *zero, 5.0);
  EXPECT_LT(episodes[0].first - *zero, 15.0);
  EXPECT_GE(episodes[1].first - *zero, 15.0);
  EXPECT_LT(episodes[1].first - *zero, 22.0);
  EXPECT_TRUE(Has(account, "vibrator: " + std::to_string(episodes[0].second) + " one-shot pulse")) << account;
  EXPECT_EQ(run.root().ReadFile("/sys/class/leds/vibrator/trigger"), "none\n");
  EXPECT_EQ(run.root().ReadFile("/sys/class/leds/vibrator/invert"), "0\n");

  // The camera's log: JSON a line, with the box's answers.
  const std::string python = ReadByPython(run.root().Path("/.board/zuna.log"));
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(python, counts, std::regex(R"(^ok (\d+) (\d+))"))) << python;
  EXPECT_GT(std::stoi(counts[2]), 100) << python;
  EXPECT_TRUE(Has(run.KoraLog(), ">> KORA Link Mode Set <<"));
}

}  // namespace
