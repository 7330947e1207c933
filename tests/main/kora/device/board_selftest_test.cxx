// The start-up self-test on the simulated board (sim/board/run-board with
// its executor, GPS module and card): the service leaves its diagnosis
// state, the card is formatted on the first start and mounted, the board's
// clock is taken from GPS time. Without the GPS module the test fails and
// the service stays in diagnosis.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/path_root.h"
#include "tests/support/board_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

TEST(BoardSelfTest, TheBoardPassesItsSelfTest) {
  TestRoot root;
  BoardProcess board(root);
  board.SetEnv("KORA7_CAMERA", "1");
  ASSERT_TRUE(board.StartBoard());
  ASSERT_TRUE(board.WaitForOutputWhileItGrows("DIAGNOSIS OK..")) << board.Output();
  const std::string output = board.Output();
  EXPECT_NE(output.find("fsck res : NEED FORMAT"), std::string::npos);  // a blank card on the first start
  EXPECT_NE(output.find("sid : rerorud"), std::string::npos);
  EXPECT_NE(output.find("[DeviceUevent] Running ..."), std::string::npos);
  EXPECT_NE(root.ReadFile("/proc/mounts").find(root.Path("/mnt/sdcard") + " vfat"), std::string::npos);
  EXPECT_TRUE(board.WaitForOutput("setting DeviceGps time ...")) << board.Output();
  EXPECT_TRUE(root.Exists("/.board/clock-offset"));
}

TEST(BoardSelfTest, WithoutTheGpsModuleTheServiceStaysInDiagnosis) {
  TestRoot root;
  BoardProcess board(root);
  board.SetEnv("KORA7_GPS", "0");
  board.SetEnv("KORA7_CAMERA", "1");
  ASSERT_TRUE(board.StartBoard());
  ASSERT_TRUE(board.WaitForOutputWhileItGrows("KORA VERSION")) << board.Output();
  // 1 | 2 (test run) | 8 (GPS) on the service's first pass.
  ASSERT_TRUE(board.WaitForOutput("diagnosis_flag : [11]")) << board.Output();
  EXPECT_TRUE(board.WaitForOutput("DIAGNOSIS FAIL.."));
  std::this_thread::sleep_for(2s);
  const std::string output = board.Output();
  EXPECT_EQ(output.find("DIAGNOSIS OK.."), std::string::npos);
  EXPECT_EQ(output.find("[DeviceUevent] Running ..."), std::string::npos);
  // The card is ready all the same.
  EXPECT_NE(root.ReadFile("/proc/mounts").find(root.Path("/mnt/sdcard") + " vfat"), std::string::npos);
}

// The board's process of this name among `parent`'s children (run-board
// started its peers before it became kora7), or 0.
pid_t ChildNamed(pid_t parent, const std::string& name) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  pid_t child = 0;
  while (children >> child) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return child;
  }
  return 0;
}

// The thread of `pid` with this name, or 0.
pid_t ThreadNamed(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  pid_t found = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = static_cast<pid_t>(std::stol(entry->d_name));
  }
  closedir(dir);
  return found;
}

// The read calls a thread has made (its I/O accounting).
long long ReadCalls(pid_t pid, pid_t thread) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return -1;
}

// Whether the device's shared state board says its GPS fix is valid.
bool GpsFixValid() {
  const std::string name = "/" + PathRoot::ObjectName(SharedManager::kObjectName);
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  void* mapped = mmap(nullptr, sizeof(SharedData), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return false;
  const bool valid = static_cast<const SharedData*>(mapped)->GpsValid.load();
  munmap(mapped, sizeof(SharedData));
  return valid;
}

// The GPS module goes away (its end of the serial line closes): an outage,
// said once and waited out, and the fix goes stale after its 5 s. The
// thread spun on the hung-up port before (107 % CPU).
TEST(BoardSelfTest, AGpsModuleThatLeavesIsAnOutageNotASpin) {
  TestRoot root;
  BoardProcess board(root);
  board.SetEnv("KORA7_CAMERA", "0");
  ASSERT_TRUE(board.StartBoard());
  ASSERT_TRUE(board.WaitForOutputWhileItGrows("KORA VERSION")) << board.Output();
  ASSERT_TRUE(WaitUntil(GpsFixValid)) << board.Output();
  const pid_t kora7 = board.ProgramPid();
  const pid_t module = ChildNamed(kora7, "sim_gps");
  const pid_t thread = ThreadNamed(kora7, "DeviceGPSTh");
  ASSERT_GT(module, 0);
  ASSERT_GT(thread, 0);

  ASSERT_EQ(kill(module, SIGKILL), 0);
  ASSERT_TRUE(board.WaitForOutput("device_gps:Run:")) << board.Output();
  const long long before = ReadCalls(kora7, thread);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(3s);
  // About one read a second; a spinning thread makes thousands.
  EXPECT_LT(ReadCalls(kora7, thread) - before, 30);
  EXPECT_TRUE(WaitUntil([] { return !GpsFixValid(); })) << "the fix stays valid";
  const std::string output = board.Output();
  EXPECT_EQ(output.find("poll error"), output.rfind("poll error")) << "said once";
  board.Kill();
}

}  // namespace
