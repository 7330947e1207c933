// kora7 started as a program in its own root and namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_bound.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Kora7StartTest : public ::testing::Test {
 protected:
  // A link to the device program under another name inside the root.
  std::string LinkAs(const std::string& name) {
    const std::string link = root.Path("/kora7/bin/" + name);
    EXPECT_EQ(symlink(TestPaths::Program("kora7").c_str(), link.c_str()), 0);
    return link;
  }

  TestRoot root;
};

TEST_F(Kora7StartTest, StartedAsKora7RunsTheDeviceAndParks) {
  BoardProcess device(root);
  ASSERT_TRUE(device.StartDevice());
  ASSERT_TRUE(device.WaitForOutput("KORA VERSION (v2.8.3)")) << device.Output();
  const std::string output = device.Output();
  EXPECT_NE(output.find("KORA START 2.8.3 ("), std::string::npos);
  EXPECT_NE(output.find("BOARD TYPE : KORA22"), std::string::npos);
  EXPECT_NE(output.find("Start KORA-7 (v2.8.3)"), std::string::npos);
  // The settings' time zone is the board's local time.
  EXPECT_NE(output.find("Set Time zone Asia/Seoul\n"), std::string::npos);
  char zone[128] = {};
  EXPECT_GT(readlink(root.Path("/tmp/localtime").c_str(), zone, sizeof(zone) - 1), 0);
  EXPECT_STREQ(zone, "/usr/share/zoneinfo/Asia/Seoul");
  // Parked in pause(): still running a moment later.
  EXPECT_FALSE(device.Wait(milliseconds(300)).has_value());
}

// No command executor serves queue 17: the first command that nobody takes
// marks it absent and the later ones (the card's check and format, 600 s
// each) fail at once; the start-up goes on with the self-test's failure bits
// (it took 24.5 minutes before).
TEST_F(Kora7StartTest, WithoutCommandExecutorTheStartUpGoesOn) {
  BoardProcess device(root);
  device.UseDiskAudio();
  ASSERT_TRUE(device.Start({root.Path("/kora7/bin/kora7")}));
  ASSERT_TRUE(device.WaitForOutput("KORA VERSION (v2.8.3)", WaitBound())) << device.Output();
  ASSERT_TRUE(device.WaitForOutput("DIAGNOSIS FAIL..", WaitBound())) << device.Output();
  const std::string output = device.Output();
  EXPECT_NE(output.find("error: SD ERROR"), std::string::npos) << output;
  size_t told = 0;
  for (size_t at = output.find("no command executor takes the queue"); at != std::string::npos;
       at = output.find("no command executor takes the queue", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << output;
}

// The algorithm's socket is there but nothing accepts (a hung process, its
// backlog full): the start-up goes on as without the algorithm, instead of
// hanging in connect() for good.
TEST_F(Kora7StartTest, AnAlgorithmSocketThatDoesNotAcceptHoldsNothingUp) {
  root.WriteFile("/tmp/AlgorithmIPC_PID", "1\n");  // the process counts as running
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = root.Path("/tmp/IPC_DSM");
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  // Fill the backlog: connections that are never accepted.
  std::vector<int> waiting;
  for (int i = 0; i < 16; ++i) {
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const bool queued = connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    waiting.push_back(client);
    if (!queued) break;
  }

  BoardProcess device(root);
  ASSERT_TRUE(device.StartDevice());
  EXPECT_TRUE(device.WaitForOutput("connect fail IDsmIPC", WaitBound())) << device.Output();
  EXPECT_TRUE(device.WaitForOutput("KORA VERSION (v2.8.3)", WaitBound())) << device.Output();
  device.Kill();
  for (int client : waiting) close(client);
  close(listener);
}

TEST_F(Kora7StartTest, SoundStartFailureEndsWithZero) {
  BoardProcess device(root);
  device.SetEnv("SDL_AUDIODRIVER", "no-such-driver");
  ASSERT_TRUE(device.Start({root.Path("/kora7/bin/kora7")}));
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value()) << device.Output();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(device.Output().find("dsm_td1.cxx:Dsm:"), std::string::npos) << device.Output();
  EXPECT_NE(device.Output().find(": error: SDL_Init() error"), std::string::npos);
  EXPECT_EQ(device.Output().find("KORA START"), std::string::npos);
}

TEST_F(Kora7StartTest, UnknownNameWithArgumentsDoesNothing) {
  BoardProcess program(root);
  ASSERT_TRUE(program.Start({LinkAs("something-else"), "--flag"}));
  const auto status = program.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(program.Output(), "");
}

TEST_F(Kora7StartTest, InitCommandCreatesTheLinks) {
  // The program itself is linked at /kora7/bin/kora7 by the root's layout;
  // initCommand makes a link for every entry of the map, which already
  // exists for kora7: move it aside to watch it appear.
  const std::string program = root.Path("/kora7/bin/kora7");
  ASSERT_EQ(unlink(program.c_str()), 0);
  const std::string initCommand = root.Path("/initCommandX");
  ASSERT_EQ(symlink(TestPaths::Program("kora7").c_str(), initCommand.c_str()), 0);

  BoardProcess program_run(root);
  ASSERT_TRUE(program_run.Start({initCommand}));
  const auto status = program_run.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);

  char target[4096] = {};
  ASSERT_GT(readlink(program.c_str(), target, sizeof(target) - 1), 0) << program_run.Output();
  EXPECT_EQ(std::string(target), program);  // ln -s /kora7/bin/kora7 /kora7/bin/kora7, rooted
}

}  // namespace
