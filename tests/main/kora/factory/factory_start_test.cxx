// Start-up and shut-down in factory test mode: the device program's start-up
// (Dsm) in a forked child on a root laid out without a serial number, the
// simulated executor and test station beside it. The child notes what it
// sees from inside (threads, service mode, camera) in a file; the parent
// checks the rest from outside: the exit status, the recorded power-off,
// the console, and the next start of the same root.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/camera/camera_factory.h"
#include "main/kora/camera/camera_manufacture.h"
#include "main/kora/dsm_td1.h"
#include "main/kora/factory/manufacture.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/board_process.h"
#include "tests/support/child_process.h"
#include "tests/support/executor_process.h"
#include "tests/support/factory_station.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::seconds;


constexpr char kChecks[] = "/.board/factory-checks";
constexpr char kStopRequest[] = "/.board/stop-factory";
constexpr char kConsole[] = "/.board/console.log";

// The names of this process's threads.
std::string ThreadNames() {
  std::string names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names += "[" + name + "]";
  }
  closedir(tasks);
  return names;
}

// In the child: once the factory thread runs, notes what it sees, then stops
// the factory thread when the parent asks.
void WatchFactory(const TestRoot& root) {
  // Running once started; its name and devices come as the thread begins.
  if (!WaitUntil(&Manufacture::InstanceRunning)) return;
  WaitUntil([] { return ThreadNames().find("[manufacture.cxx]") != std::string::npos; });
  std::ofstream checks(root.Path(kChecks) + ".part");
  const SharedData* board = SharedManager::Board();
  checks << "mode " << (board != nullptr ? static_cast<int>(board->GetServiceOperationMode()) : -1) << "\n";
  CameraFactory* cameras = CameraFactory::Peek();
  const bool factoryCamera = cameras != nullptr && dynamic_cast<CameraManufacture*>(cameras->GetCamera()) != nullptr;
  checks << "camera " << (factoryCamera ? "manufacture" : "other") << "\n";
  checks << "service " << (ServiceFactory::Peek() != nullptr ? "made" : "none") << "\n";
  checks << "threads " << ThreadNames() << "\n";
  checks.close();
  rename((root.Path(kChecks) + ".part").c_str(), root.Path(kChecks).c_str());

  WaitUntil([&] { return access(root.Path(kStopRequest).c_str(), F_OK) == 0; });
  // The pointer stays valid: only the shut-down deletes the object.
  Manufacture::Peek()->Stop();
}

TEST(FactoryStartTest, ABoxWithoutSerialRunsTheFactoryTestThenPowersOffAndStartsNormallyAfter) {
  TestRoot root({"--serial", ""});
  ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
  ExecutorProcess executor(root);
  ASSERT_TRUE(executor.Start()) << executor.Output();
  FactoryStation station(root);
  ASSERT_TRUE(station.Start()) << station.Output();

  ChildProcess child;
  child.SetStderr(root.Path(kConsole));
  ASSERT_TRUE(child.Start([&root] {
    const int console = open(root.Path(kConsole).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (console >= 0) dup2(console, STDOUT_FILENO);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", root.Path("/.board/audio.raw").c_str(), 1);
    std::thread watcher([&root] { WatchFactory(root); });
    watcher.detach();
    Dsm(0, nullptr);
  }));

  ASSERT_TRUE(WaitUntil([&] { return root.Exists(kChecks); })) << root.ReadFile(kConsole);
  const std::string checks = root.ReadFile(kChecks);
  EXPECT_NE(checks.find("mode 1\n"), std::string::npos) << checks;
  EXPECT_NE(checks.find("camera manufacture\n"), std::string::npos) << checks;
  EXPECT_NE(checks.find("service none\n"), std::string::npos) << checks;
  EXPECT_NE(checks.find("[manufacture.cxx]"), std::string::npos) << checks;
  EXPECT_EQ(checks.find("[RService]"), std::string::npos) << checks;

  // The station writes the serial number.
  const std::vector<uint8_t> serial = {0x25, 0x03, 0x0C, 0x41, 0x07, 0x4B, 0x52, 0x02, 0x26};
  ASSERT_TRUE(station.Request(11, serial));
  ASSERT_TRUE(station.WaitForResponses(1)) << station.Output();
  EXPECT_EQ(station.Responses()[0], "4C 46 0B 02 09 " + HexBytes(serial) + " 4A FF");

  // The factory thread ends: the box powers off for the factory reason.
  root.WriteFile(kStopRequest, "");
  const auto status = child.Wait();
  ASSERT_TRUE(status.has_value()) << root.ReadFile(kConsole);
  EXPECT_EQ(*status, 12) << root.ReadFile(kConsole);
  EXPECT_NE(root.ReadFile("/.board/power-state").find("poweroff"), std::string::npos);
  const std::string console = root.ReadFile(kConsole);
  EXPECT_NE(console.find("FACTORY TEST MODE (no serial number)"), std::string::npos) << console;
  EXPECT_NE(console.find("POWEROFF_MANUFACTURE"), std::string::npos) << console;
  EXPECT_EQ(console.find("ERROR: AddressSanitizer"), std::string::npos) << console;

  // With its serial number the same box starts normally.
  BoardProcess device(root);
  ASSERT_TRUE(device.StartDevice());
  ASSERT_TRUE(device.WaitForOutput("Start KORA-7 (v")) << device.Output();
  EXPECT_TRUE(device.WaitForOutput("SERIAL NUMBER : 25030c41074b520226")) << device.Output();
  EXPECT_EQ(device.Output().find("FACTORY TEST MODE"), std::string::npos);
}

// A power-off request while the factory thread serves the station: the
// shut-down deletes the thread and powers off at once. The start-up's wait
// for the thread does not hold the shut-down up (it looks at the start-up
// gate), and the start-up asks for no power-off of its own afterwards.
TEST(FactoryStartTest, APowerOffRequestDuringTheFactoryTestEndsItAtOnce) {
  TestRoot root({"--serial", ""});
  FactoryStation station(root);
  ASSERT_TRUE(station.Start()) << station.Output();
  // In the test's own namespaces, where the station's terminal is.
  BoardProcess device(root, false);
  ASSERT_TRUE(device.StartDevice());
  ASSERT_TRUE(device.WaitForOutput("FACTORY TEST MODE (no serial number)")) << device.Output();
  // The factory thread answers the station's Version request once it has
  // opened its port (what came before is dropped): asked every 2 s.
  ASSERT_TRUE(WaitUntil([&] { return station.Request(1) && station.WaitForResponses(1, seconds(2)); }))
      << station.Output() << device.Output();

  ASSERT_TRUE(device.Signal(SIGUSR1));
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value()) << device.Output();
  EXPECT_EQ(*status, SIGUSR1) << device.Output();
  const std::string console = device.Output();
  EXPECT_NE(console.find("KORA Signal(SIGUSR1"), std::string::npos) << console;
  EXPECT_EQ(console.find("start-up step still running"), std::string::npos) << console;
  EXPECT_EQ(console.find("POWEROFF_MANUFACTURE"), std::string::npos) << console;
  EXPECT_NE(root.ReadFile("/.board/power-state").find("poweroff"), std::string::npos);
}

}  // namespace
