// The interlock daemon on the simulated board: run-board starts the built
// program at /kora7/bin/interlock beside kora7, in the board's namespaces,
// with its console in .board/interlock.log; it ends with the board.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/wait_until.h"

namespace {

// The network namespace a board process is in ("net:[4026...]").
std::string NetworkOf(pid_t pid) {
  char target[64] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
  const ssize_t size = readlink(link.c_str(), target, sizeof(target) - 1);
  return size > 0 ? std::string(target, static_cast<size_t>(size)) : std::string();
}

TEST(BoardInterlockDaemonTest, RunsBesideKora7AndEndsWithTheBoard) {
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

  // The power-off request ends the board, and the daemon with it.
  ASSERT_TRUE(run.Signal(SIGUSR1));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  EXPECT_TRUE(run.ProcessesLeft().empty());
  EXPECT_TRUE(run.root().Exists("/.board/interlock.log"));
}

}  // namespace
