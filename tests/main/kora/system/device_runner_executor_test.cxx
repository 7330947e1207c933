// DeviceRunner with the simulated executor (kora7-executor) as its peer, in
// the test's own root and namespaces: matching of answers, what the
// executor runs, simulates and refuses, and its guards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/system/device_runner.h"
#include "platform/host_namespaces.h"
#include "tests/main/kora/system/runner_result_lines.h"
#include "tests/support/executor_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

// Runs a command and returns its lines (asserting the exchange ended).
Lines RunLines(const std::string& command) {
  DeviceRunner runner;
  runner.SetTimeout(WaitBound());
  EXPECT_EQ(runner.RunCommand(command.c_str()), 0) << command;
  return ResultLines(runner);
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(executor.Start()) << executor.Output();
  }

  TestRoot root;
  ExecutorProcess executor{root};
};

TEST_F(ExecutorTest, ConcurrentRunnersGetOnlyTheirOwnLines) {
  std::atomic<int> mismatches{0};
  auto worker = [&mismatches](int thread) {
    for (int i = 0; i < 50; ++i) {
      const std::string tag = std::to_string(thread) + "-" + std::to_string(i);
      DeviceRunner runner;
      runner.SetTimeout(WaitBound());
      if (runner.Run("echo a%s; echo b%s", tag.c_str(), tag.c_str()) != 0 ||
          ResultLines(runner) != Lines{"a" + tag, "b" + tag}) {
        ++mismatches;
      }
    }
  };
  std::thread first(worker, 1);
  std::thread second(worker, 2);
  first.join();
  second.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ExecutorTest, LateAnswersOfAGivenUpCommandDoNotLeak) {
  DeviceRunner runner;
  runner.SetTimeout(milliseconds(200));
  EXPECT_EQ(runner.Run("sleep 1; echo late"), -1);
  runner.SetTimeout(WaitBound());
  ASSERT_EQ(runner.Run("echo next"), 0);
  EXPECT_EQ(ResultLines(runner), (Lines{"next"}));
}

TEST_F(ExecutorTest, OutputComesBackLineByLineInOrder) {
  EXPECT_EQ(RunLines("echo a; echo b >&2; echo c"), (Lines{"a", "b", "c"}));
  // A line that reads "complete" must not end the exchange.
  EXPECT_EQ(RunLines("echo complete; echo after"), (Lines{"complete ", "after"}));
  EXPECT_EQ(RunLines("printf 'x\\n\\ny'"), (Lines{"x", "", "y"}));
  const Lines cut = RunLines("head -c 3000 /dev/zero | tr '\\0' z");
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0], std::string(1027, 'z'));
  EXPECT_EQ(cut[1], std::string(1027, 'z'));
  EXPECT_EQ(cut[2], std::string(946, 'z'));
}

// A shell loop that ends once the test creates `gate`: a command that runs
// exactly as long as the test wants, however busy the machine.
std::string UntilGate(const std::string& gate) { return "while [ ! -e " + gate + " ]; do sleep 0.05; done"; }

TEST_F(ExecutorTest, NoOutputWantedAnswersAtOnceAndRunsToTheEndFirst) {
  const std::string gate = root.Path("/tmp/gate");
  const std::string file = root.Path("/tmp/done");
  DeviceRunner runner;
  // Answered while the command still waits at its gate (an answer at its
  // end would never come before the runner's time-out).
  ASSERT_EQ(runner.Run("cmdsystem%s; echo x > %s; echo noise", UntilGate(gate).c_str(), file.c_str()), 0);
  EXPECT_EQ(runner.GetResultLineCount(), 0);
  EXPECT_FALSE(root.Exists("/tmp/done"));
  // The next request waits for the end of that command.
  root.WriteFile("/tmp/gate", "");
  EXPECT_EQ(RunLines("cat " + file), (Lines{"x"}));
}

TEST_F(ExecutorTest, TheShellStartsCleanInAGroupOfItsOwn) {
  // Of the executor's descriptors only the tools' mark (9) reaches the
  // shell.
  EXPECT_EQ(RunLines("for fd in 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do"
                     " { true >&$fd; } 2>/dev/null && echo $fd; done"),
            (Lines{"9"}));
  // It leads a process group of its own (the limit kills that group), with
  // no signal blocked, and the signals that end a command are not ignored
  // (the executor itself ignores SIGPIPE).
  const Lines state = RunLines("ps -o pgid=,blocked=,ignored= -p $$; echo $$");
  ASSERT_EQ(state.size(), 2u);
  std::istringstream words(state[0]);
  std::string group, blocked, ignored;
  words >> group >> blocked >> ignored;
  EXPECT_EQ(group, state[1]);
  EXPECT_EQ(blocked, std::string(16, '0'));
  uint64_t ending = 0;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) ending |= uint64_t{1} << (sig - 1);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ending, 0u) << ignored;
}

TEST_F(ExecutorTest, BackgroundJobsDoNotHoldTheExchange) {
  // The background job ends only when the test lets it, after the answer.
  EXPECT_EQ(RunLines("(" + UntilGate(root.Path("/tmp/gate")) + ") & echo started"), (Lines{"started"}));
  root.WriteFile("/tmp/gate", "");
}

TEST_F(ExecutorTest, OnlyTheBoardsToolsAreFound) {
  const Lines missing = RunLines("nosuchtool; echo $?");
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_NE(missing[0].find("nosuchtool: not found"), std::string::npos);
  EXPECT_EQ(missing[1], "127");
  // Host programs outside the allow-list are not on the PATH.
  EXPECT_EQ(RunLines("command -v gcc || echo none"), (Lines{"none"}));
  EXPECT_EQ(RunLines("echo $PATH; echo $HOME; pwd"),
            (Lines{root.path() + "/.board/bin", root.path(), root.path()}));
}

struct PolicyCase {
  const char* name;
  std::string command;
  const char* refusal;  // text of the refusal line, or null when it runs
};

TEST_F(ExecutorTest, RefusesCommandsThatReachTheHost) {
  const std::vector<PolicyCase> cases = {
      {"host file", "cat /etc/hostname", "sim: refused: path outside the root: /etc/hostname"},
      {"host program", "/sbin/reboot", "sim: refused: path outside the root: /sbin/reboot"},
      {"parent folder", "rm -rf ../x", "sim: refused: parent-folder component: ../x"},
      {"after =", "dd if=/dev/sda of=x", "sim: refused: path outside the root: /dev/sda"},
      {"in quotes", "echo \"/etc/passwd\"", "sim: refused: path outside the root: /etc/passwd"},
      {"home", "cat ~/x", "sim: refused: home-relative path: ~/x"},
      {"through a link", "cat " + root.Path("/kora7/bin/kora7") + " > x", "sim: refused: path leads out of the root"},
      {"allowed host files", "cat /dev/null; head -c 1 /dev/zero | wc -c", nullptr},
      {"zone files", "test -f /usr/share/zoneinfo/UTC && echo yes", nullptr},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Lines lines = RunLines(c.command);
    if (c.refusal != nullptr) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.refusal, 0), 0u) << lines[0];
      EXPECT_NE(executor.Log().find("verdict=refused"), std::string::npos);
      EXPECT_NE(executor.Log().find("text=" + c.command), std::string::npos);
    } else {
      EXPECT_TRUE(lines.empty() || lines[0].find("refused") == std::string::npos) << lines[0];
    }
  }
  EXPECT_TRUE(root.Exists("/kora7/bin/kora7"));
}

TEST_F(ExecutorTest, SlcandLineRunsPidofAndWcAndOnlyRecordsSlcand) {
  const std::string tty = root.Path("/dev/ttyS3");
  root.WriteFile("/dev/ttyS3", "");
  const std::string command = "if [ `pidof slcand | wc -w` -eq \"0\" ] ; then slcand -S 921600 " + tty +
                              " can0; fi";
  EXPECT_EQ(RunLines(command), Lines{});
  const std::string log = executor.Log();
  EXPECT_NE(log.find("tool slcand -S 921600 " + tty + " can0"), std::string::npos) << log;
  EXPECT_NE(log.find("request want-output=1 verdict=simulated status=0 text=if [ `pidof slcand"), std::string::npos)
      << log;
  // pidof and wc are the host's, run for real: pidof found no slcand.
  EXPECT_EQ(RunLines("pidof slcand | wc -w"), (Lines{"0"}));
}

TEST_F(ExecutorTest, WritesIntoTheBoardsSysfsFiles) {
  root.WriteFile("/sys/class/gpio_sw/PH15/data", "0\n");
  DeviceRunner runner;
  ASSERT_EQ(runner.Run("cmdsystemecho %d > %s", 1, root.Path("/sys/class/gpio_sw/PH15/data").c_str()), 0);
  ASSERT_EQ(runner.Run("true"), 0);  // the first one has ended by now
  EXPECT_EQ(root.ReadFile("/sys/class/gpio_sw/PH15/data"), "1\n");
  EXPECT_NE(executor.Log().find("request want-output=0 verdict=ran status=0 text=echo 1 > "), std::string::npos);
}

TEST_F(ExecutorTest, PowerAndClockToolsAreRecordedNotDone) {
  EXPECT_EQ(RunLines("reboot"), Lines{});
  EXPECT_EQ(root.ReadFile("/.board/power-state"), "reboot\n");
  EXPECT_EQ(RunLines("poweroff; halt; shutdown -r now"), Lines{});
  EXPECT_EQ(root.ReadFile("/.board/power-state"), "reboot\npoweroff\npoweroff\nreboot\n");

  // The offset is the set time (UTC board zone) less the host's time when
  // the tool ran, which lies between the two readings around the request.
  const long long hostBefore = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const Lines set = RunLines("date -s \"2030-01-01\"");
  const long long hostAfter = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  ASSERT_EQ(set.size(), 1u);
  EXPECT_NE(set[0].find("2030"), std::string::npos) << set[0];
  const long long offset = std::stoll(root.ReadFile("/.board/clock-offset"));
  EXPECT_GE(offset, 1893456000LL - hostAfter - 1);
  EXPECT_LE(offset, 1893456000LL - hostBefore + 1);
  // The board's clock moved, the host's did not.
  EXPECT_EQ(RunLines("date +%Y"), (Lines{"2030"}));
  EXPECT_LT(std::chrono::system_clock::now(), std::chrono::system_clock::from_time_t(1893456000));
  EXPECT_NE(executor.Log().find("tool date -s 2030-01-01"), std::string::npos);
  EXPECT_NE(executor.Log().find("tool reboot"), std::string::npos);
}

TEST_F(ExecutorTest, AmixerAnswersAsAmixerDoes) {
  EXPECT_EQ(RunLines("amixer sset 'Headphone',0 on"),
            (Lines{"Simple mixer control 'Headphone',0", "  Capabilities: pswitch pswitch-joined",
                   "  Playback channels: Mono", "  Mono: Playback [on]"}));
  const Lines volume = RunLines("amixer -c 1 sset 'Master' 80% >/dev/null; amixer sget Master");
  ASSERT_EQ(volume.size(), 5u);
  EXPECT_EQ(volume[0], "Simple mixer control 'Master',0");
  EXPECT_EQ(volume[4], "  Mono: Playback 50 [79%]");
  const Lines unknown = RunLines("amixer sget Nothing; echo $?");
  ASSERT_EQ(unknown.size(), 3u);
  EXPECT_EQ(unknown[0], "amixer: Unable to find simple control 'Nothing',0");
  EXPECT_EQ(unknown[2], "1");
}

TEST(ExecutorLimitTest, CommandsOutlivingTheLimitAreKilledWithTheirGroup) {
  ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
  TestRoot root;
  ExecutorProcess executor(root);
  executor.SetLimit(seconds(3));
  ASSERT_TRUE(executor.Start()) << executor.Output();
  // The command would run for 1000 s: an answer before the runner's own
  // time-out came from the limit.
  DeviceRunner runner;
  runner.SetTimeout(WaitBound());
  ASSERT_EQ(runner.Run("echo begun; sleep 1001 & sleep 1000"), 0);
  EXPECT_EQ(ResultLines(runner), (Lines{"begun"}));
  EXPECT_NE(executor.Log().find("verdict=timed-out status=137"), std::string::npos) << executor.Log();
  // The background sleep of that group went too.
  ASSERT_EQ(runner.Run("ps -eo args | grep -c '^sleep 100[01]$'"), 0);
  EXPECT_EQ(ResultLines(runner), (Lines{"0"}));
}

TEST_F(ExecutorTest, RequestWithoutTerminatorGetsCompleteAlone) {
  const int queue = msgget(DeviceRunnerMessage::kQueueKey, 0);
  ASSERT_GE(queue, 0);
  DeviceRunnerQueueBuffer buffer;
  buffer.mtype = DeviceRunnerMessage::kRequestType;
  std::memset(buffer.body, 0, DeviceRunnerMessage::kTextOffset);
  buffer.body[8] = 1;  // want-output
  std::memset(buffer.body + DeviceRunnerMessage::kTextOffset, 'e', DeviceRunnerMessage::kTextSize);
  ASSERT_EQ(msgsnd(queue, &buffer, DeviceRunnerMessage::kBodySize, 0), 0);
  ssize_t received = -1;
  WaitUntil([&] { return (received = msgrcv(queue, &buffer, DeviceRunnerMessage::kBodySize, 1, IPC_NOWAIT)) >= 0; });
  ASSERT_GT(received, 0);
  DeviceRunnerMessage answer;
  DecodeDeviceRunnerMessage(buffer, static_cast<size_t>(received), &answer);
  EXPECT_EQ(answer.text, "complete");
  EXPECT_NE(executor.Log().find("verdict=refused (no terminator in the text)"), std::string::npos);
}

TEST_F(ExecutorTest, DropsTheHostCapabilitiesBeforeServing) {
  std::ifstream status("/proc/" + std::to_string(executor.process().ProgramPid()) + "/status");
  std::string line;
  unsigned long long bounding = ~0ULL;
  while (std::getline(status, line)) {
    if (line.rfind("CapBnd:", 0) == 0) bounding = std::stoull(line.substr(7), nullptr, 16);
  }
  for (int capability : {16 /* SYS_MODULE */, 17 /* SYS_RAWIO */, 22 /* SYS_BOOT */, 25 /* SYS_TIME */}) {
    EXPECT_EQ(bounding & (1ULL << capability), 0u) << capability;
  }
}

TEST(ExecutorStartTest, RefusesToStartInTheHostsNamespaces) {
  ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
  TestRoot root;
  // Pretend the namespaces this test runs in were the host's.
  std::string current;
  for (const auto& [kind, inode] : HostNamespaces::Current()) current += kind + ":" + std::to_string(inode) + " ";
  for (const std::string& recorded : {current, std::string()}) {
    ExecutorProcess executor(root);
    executor.SetHostNamespaces(recorded);
    EXPECT_FALSE(executor.Start());
    const auto status = executor.process().Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(executor.Output().find("refusing to start"), std::string::npos) << executor.Output();
  }
}

}  // namespace
