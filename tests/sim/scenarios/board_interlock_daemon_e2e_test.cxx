// The interlock daemon on the simulated board: run-board starts the built
// program at /kora7/bin/interlock beside kora7, in the board's namespaces,
// with its console in .board/interlock.log; it ends with the board. The app
// (interlock_client.py) asks through 38814 what kora7's own legacy server on
// 38813 answers, and a phone on the LAN (the daemon tests' component
// stand-in) registers, confirms and leaves: the account tells the daemon's
// lines and kora7's phone state.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <csignal>
#include <optional>
#include <regex>
#include <string>

#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/board_process.h"
#include "tests/support/lan_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

namespace {

// The network namespace a board process is in ("net:[4026...]").
std::string NetworkOf(pid_t pid) {
  char target[64] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
  const ssize_t size = readlink(link.c_str(), target, sizeof(target) - 1);
  return size > 0 ? std::string(target, static_cast<size_t>(size)) : std::string();
}

// What a command prints run in the board's network, IPC and mount
// namespaces (sim/board/in-board).
std::string InBoard(const ScenarioRun& run, const std::string& command) {
  return LanProcess::Shell(TestPaths::Source("sim/board/in-board") + " " + run.root().Path("") + " " + command);
}

// The app's request of `type` to a port of the box, as interlock_client.py
// prints the reply ("type=14 length=16 body=...").
std::string Ask(const ScenarioRun& run, int port, int type) {
  return InBoard(run, TestPaths::Source("tests/sim/scenarios/interlock_client.py") + " 127.0.0.1 " +
                          std::to_string(port) + " " + std::to_string(type));
}

// The bytes of the reply's body ("body=<hex>"), or nothing.
std::string BodyOf(const std::string& reply) {
  const size_t at = reply.find("body=");
  if (at == std::string::npos) return {};
  std::string bytes;
  for (size_t i = at + 5; i + 1 < reply.size() && std::isxdigit(static_cast<unsigned char>(reply[i])); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(reply.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The first group of `pattern` in `text`, or nothing.
std::string Found(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
}

bool Told(const ScenarioRun& run, const std::string& text) { return run.Account().find(text) != std::string::npos; }

// One board serves it all: the daemon beside kora7, the app's requests
// relayed, the phone coming and going, the end with the board.
TEST(BoardInterlockDaemonTest, RunsBesideKora7RelaysTheAppTellsItOfThePhoneAndEndsWithTheBoard) {
  ScenarioRun run("quiet");
  ASSERT_TRUE(run.Start(std::nullopt));
  pid_t daemon = 0;
  pid_t kora = 0;
  ASSERT_TRUE(WaitUntil([&] {
    daemon = run.FindProcess("interlock");
    kora = run.FindProcess("kora7");
    return daemon != 0 && kora != 0;
  })) << run.Account();
  // It serves the board's network: the same namespace as kora7's.
  EXPECT_FALSE(NetworkOf(daemon).empty());
  EXPECT_EQ(NetworkOf(daemon), NetworkOf(kora));
  ASSERT_TRUE(WaitUntil([&] { return Told(run, "interlock daemon: kora7 answers, started"); })) << run.Account();

  // The version request through 38814 gets exactly what 38813 answers.
  std::string relayed;
  ASSERT_TRUE(WaitUntil([&] {
    relayed = Ask(run, 38814, 14);
    return relayed.find("type=14 ") != std::string::npos;
  })) << relayed;
  EXPECT_EQ(relayed, Ask(run, 38813, 14));
  // The log request is answered with the log file itself, sent by the
  // daemon.
  const std::string log = BodyOf(Ask(run, 38814, 27));
  EXPECT_NE(log.find("KORA START"), std::string::npos) << log.size() << " bytes";
  EXPECT_TRUE(WaitUntil([&] { return Told(run, "interlock daemon: relayed type 27"); })) << run.Account();

  // The phone on the LAN, at the gateway's address, registers as 4000 and
  // confirms the interlock-done request.
  std::string gateway;
  std::string box;
  ASSERT_TRUE(WaitUntil([&] {
    gateway = Found(run.root().ReadFile("/.board/lan.out"), R"(lan: ready \(gateway (\S+)\))");
    box = Found(run.Account(), R"(network: eth0 (\d+\.\d+\.\d+\.\d+)/)");
    return !gateway.empty() && !box.empty();
  })) << run.Account();
  // The LAN's process ID file holds its number in the board's PID
  // namespace: it is read, and entered, from the board's mounts.
  BoardProcess phone(run.root(), false);
  ASSERT_TRUE(phone.Start({TestPaths::Source("sim/board/in-board"), run.root().Path(""), "/bin/sh", "-c",
                           "exec nsenter --net=/proc/$(cat \"$0\")/ns/net /usr/bin/python3 \"$@\"",
                           run.root().Path("/.board/lan/pid"),
                           TestPaths::Source("tests/interlock/daemon/component_stand_in.py"), "--address", gateway,
                           "--daemon", box, "--id", "4000", "--record", run.root().Path("/.board/phone.record"),
                           "--control", run.root().Path("/.board/phone.control")}));
  ASSERT_TRUE(WaitUntil([&] { return Told(run, "interlock: phone connected"); })) << run.Account() << phone.Output();
  const std::string account = run.Account();
  const size_t registered = account.find("interlock daemon: component 4001 registered");
  ASSERT_NE(registered, std::string::npos) << account;
  EXPECT_LT(registered, account.find("interlock: phone connected")) << account;

  // The phone leaves (its listener closed): three keep-alives unanswered.
  phone.Kill();
  ASSERT_TRUE(WaitUntil([&] { return Told(run, "interlock: phone gone"); })) << run.Account();
  const std::string after = run.Account();
  EXPECT_LT(after.find("interlock daemon: component 4001 removed"), after.find("interlock: phone gone")) << after;

  // The power-off request ends the board, and the daemon with it.
  ASSERT_TRUE(run.Signal(SIGUSR1));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  EXPECT_TRUE(run.ProcessesLeft().empty());
  EXPECT_TRUE(run.root().Exists("/.board/interlock.log"));
}

}  // namespace
