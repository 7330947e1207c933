// run-guarded, which runs every test: however a test ends, SIGKILL past its
// time limit included, nothing of it is left afterwards: not its board root
// or temporary files, not the shared-memory objects named after its root,
// not its processes (in namespaces of their own, its private bus, or one
// that left its process tree).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_root.h"
#include "tests/support/board_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace fs = std::filesystem;

namespace {

constexpr char kVictim[] = "RunGuardedVictim.DISABLED_HoldsABoard";
constexpr char kHolding[] = "HOLDING ";
constexpr char kHeld[] = " HELD\n";

// Named as the device names its objects under the root; run-guarded
// finds them with sim/board/board_objects.py.
std::string SharedObjectOf(const std::string& root) { return "/dev/shm/test-object." + PathRoot::ObjectSuffix(root); }

// A /proc file read with read(2): a process that ends meanwhile gives an
// empty or short text, not an exception.
std::string ReadText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(count));
  close(fd);
  return text;
}

// A process that has ended and been reaped, or is about to be (a zombie).
bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t state = stat.rfind(')');
  return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] == 'Z';
}

// Processes whose command line names the victim (run-guarded, the test
// program it became and its watcher).
std::vector<pid_t> VictimProcesses() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command = ReadText(entry.path() / "cmdline");
    if (command.find(std::string("--gtest_filter=") + kVictim) != std::string::npos && !Gone(std::stoi(name))) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Ends a process and all below it the way ctest ends a test past its limit:
// stopped first, its children (found in /proc) the same way, then SIGKILL.
void KillTree(pid_t pid) {
  kill(pid, SIGSTOP);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  while (children >> child) KillTree(child);
  kill(pid, SIGKILL);
}

// What the victim held when it was killed.
struct Held {
  std::string root;
  std::vector<pid_t> processes;
};

Held ParseHolding(const std::string& output) {
  Held held;
  std::istringstream line(output.substr(output.find(kHolding) + sizeof(kHolding) - 1));
  line >> held.root;
  pid_t pid = 0;
  while (line >> pid) held.processes.push_back(pid);
  return held;
}

struct KillCase {
  const char* name;
  bool wholeTree;
};

class RunGuardedTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(RunGuardedTest, NothingOfAKilledTestIsLeft) {
  TestRoot outer;
  BoardProcess guarded(outer, /*namespaces=*/false);
  ASSERT_TRUE(guarded.Start({TestPaths::Source("tests/support/run-guarded"), fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + kVictim}));
  ASSERT_TRUE(guarded.WaitForOutput(kHeld)) << guarded.Output();
  const Held held = ParseHolding(guarded.Output());
  const std::string folder = fs::path(held.root).parent_path();
  ASSERT_TRUE(fs::exists(held.root));
  ASSERT_TRUE(fs::exists(SharedObjectOf(held.root)));
  ASSERT_EQ(held.processes.size(), 3u) << guarded.Output();
  for (pid_t pid : held.processes) ASSERT_FALSE(Gone(pid)) << pid;

  if (GetParam().wholeTree) {
    KillTree(guarded.ProgramPid());
  } else {
    ASSERT_TRUE(guarded.Signal(SIGKILL));
  }
  ASSERT_TRUE(guarded.Wait().has_value());

  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(folder); })) << folder;
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(SharedObjectOf(held.root)); }));
  for (pid_t pid : held.processes) EXPECT_TRUE(WaitUntil([&] { return Gone(pid); })) << pid;
  EXPECT_TRUE(WaitUntil([] { return VictimProcesses().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Kills, RunGuardedTest,
                         ::testing::Values(KillCase{"TestAlone", false}, KillCase{"WholeTreeAsCtestDoes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Run only by the test above, under run-guarded: holds what a board test
// holds and waits to be killed. Its line "HOLDING <root> <pids> HELD" names the
// root and the processes: the program in its own namespaces, the private
// bus, and one that left the test's process tree.
TEST(RunGuardedVictim, DISABLED_HoldsABoard) {
  TestRoot root;
  PrivateBus bus(root);
  BoardProcess board(root);
  ASSERT_TRUE(board.Start({"/bin/sleep", "1000"}));
  // Process 1 of the namespaces runs "ip" before the program.
  ASSERT_TRUE(WaitUntil([&] { return ReadText("/proc/" + std::to_string(board.ProgramPid()) + "/comm") == "sleep\n"; }));
  BoardProcess launcher(root, /*namespaces=*/false);
  ASSERT_TRUE(launcher.Start({"/bin/sh", "-c", "setsid /bin/sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"}));
  ASSERT_EQ(launcher.Wait().value_or(-1), 0);
  const pid_t runaway = std::stoi(launcher.Output());
  std::ofstream(SharedObjectOf(root.path())) << "held";

  std::printf("%s%s %d %d %d%s", kHolding, root.path().c_str(), board.ProgramPid(), bus.pid(), runaway, kHeld);
  std::fflush(stdout);
  while (true) pause();
}

}  // namespace
