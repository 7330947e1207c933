// The web front end on the simulated board, end to end: sim/webclient
// speaks to the real kora7's command server on the root's socket. It reads
// the version, tests a warning sound, logs in, is refused when it runs as
// another user, and turns a warning off, chooses a new time zone with a
// manual time and commits: the box answers, saves, sets its clock to that
// time in the new zone, reboots, and its settings on the flash hold the
// change. Checked from outside (the webclient's output, the account, the
// executor's log, kora7-settings).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "main/kora/config/calib_conf.h"
#include "tests/sim/scenarios/account_text.h"
#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/board_process.h"
#include "tests/support/clock_offset_for.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

namespace {

using account_text::Has;
using account_text::InOrder;

struct ToolResult {
  int status = -1;
  std::string output;
};

// A program run on the host (no namespaces of its own) with the root as
// KORA7_ROOT.
ToolResult RunTool(const TestRoot& root, std::vector<std::string> argv) {
  BoardProcess tool(root, false);
  ToolResult result;
  if (!tool.Start(argv)) return result;
  result.status = tool.Wait().value_or(-1);
  result.output = tool.Output();
  return result;
}

ToolResult WebClient(const TestRoot& root, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/python3", TestPaths::Source("sim/webclient/webclient.py"), "--root",
                                   root.path()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunTool(root, argv);
}

std::string HexOf(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// The hex text of the settings block in the webclient's output.
std::string Block(const std::string& output) {
  const size_t at = output.find("block ");
  if (at == std::string::npos) return "";
  return output.substr(at + 6, output.find('\n', at) - at - 6);
}

TEST(BoardWebTest, TheFrontEndTurnsAWarningOffAndTheBoxRebootsWithIt) {
  ScenarioRun run("quiet");
  // No duration: the commit's reboot ends the run.
  ASSERT_TRUE(run.Start(std::nullopt));
  const std::string socket = run.root().Path("/tmp/server.sock");
  ASSERT_TRUE(WaitUntil([&] { return run.root().Exists("/tmp/server.sock"); })) << run.Account();
  struct stat info = {};
  ASSERT_EQ(stat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ToolResult version = WebClient(run.root(), {"version"});
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_TRUE(Has(version.output, "length 11264\n")) << version.output;
  EXPECT_TRUE(Has(version.output, "text1 2.8.3\n")) << version.output;

  // The test sound after the start-up sound has ended (each file lasts at
  // most a second): two sounds at once are no file to a listener.
  ASSERT_TRUE(WaitUntil([&] { return !run.SoundStarts("WARN/0010.wav").empty(); })) << run.Account();
  const double startUpSound = run.SoundStarts("WARN/0010.wav").front();
  ASSERT_TRUE(WaitUntil([&] { return run.Now() > startUpSound + 1.5; }));
  ToolResult sound = WebClient(run.root(), {"sound", "yawning", "2", "0", "9"});
  EXPECT_TRUE(Has(sound.output, "text1 Success\n")) << sound.output;
  ToolResult login = WebClient(run.root(), {"login", "30.0.0.7"});
  EXPECT_EQ(login.status, 0) << login.output;

  // Another user, even with the socket opened to all, gets no answer.
  ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
  ToolResult stranger = WebClient(run.root(), {"--uid", "65534", "version"});
  EXPECT_EQ(stranger.status, 1) << stranger.output;
  EXPECT_FALSE(Has(stranger.output, "2.8.3")) << stranger.output;
  ASSERT_EQ(chmod(socket.c_str(), 0600), 0);

  // Drowsiness off in the DSM block (staged), then the commit.
  constexpr size_t kEnable = offsetof(CalibDsm, Drowsiness) + offsetof(CalibWarning, Enable);
  const std::string before = Block(WebClient(run.root(), {"get", "5"}).output);
  ASSERT_EQ(before.size(), 2 * sizeof(CalibDsm)) << before;
  EXPECT_EQ(before.substr(2 * kEnable, 2), "01");
  ToolResult set = WebClient(run.root(), {"set", "5", std::to_string(kEnable), "00"});
  const std::string staged = Block(set.output);
  ASSERT_EQ(staged.size(), before.size()) << set.output;
  EXPECT_EQ(staged.substr(2 * kEnable, 2), "00") << set.output;
  // In the same commit a new zone with a manual time (the DVR block: the
  // zone text, then the year (u32, little-endian), month, day, hour and
  // minute): the time is read in the new zone.
  std::string zone = HexOf("Europe/Berlin");
  zone.resize(2 * sizeof(calib_conf::Timezone), '0');
  const std::string time = "ef070000" "03" "04" "05" "06";  // 2031-03-04 05:06
  ToolResult dvr = WebClient(run.root(), {"set", "4", "0", zone + time});
  EXPECT_EQ(Block(dvr.output).substr(0, zone.size() + time.size()), zone + time) << dvr.output;
  ToolResult commit = WebClient(run.root(), {"commit", "0"});
  EXPECT_TRUE(Has(commit.output, "text1 Success\n")) << commit.output;

  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  EXPECT_TRUE(InOrder(account, {"web: test sound WARN/1031.wav", "web: login from 30.0.0.7",
                                "web: refused a client of uid 65534", "web: settings committed, reboot",
                                "kora7 asks for a reboot", "shut-down: complete",
                                "power request recorded (not done): reboot"}))
      << account;
  EXPECT_TRUE(Has(account, "sound: WARN/1031.wav (yawning, the web page's test)")) << account;
  EXPECT_FALSE(Has(account, "warning raised")) << account;

  const ToolResult saved =
      RunTool(run.root(), {TestPaths::Program("kora7-settings"), "--get", "DSM.Drowsiness.Enable"});
  EXPECT_EQ(saved.status, 0) << saved.output;
  EXPECT_TRUE(Has(saved.output, "DSM.Drowsiness.Enable=0\n")) << saved.output;
  const std::string executor = run.root().ReadFile("/.board/executor.log");
  EXPECT_TRUE(Has(executor, DateRequestFor("Europe/Berlin", 2031, 3, 4, 5, 6))) << executor;
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

}  // namespace
