#include "main/kora/net/net_process.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "main/kora/base/device_debug.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/system/shell_quote.h"
#include "platform/path_root.h"

namespace {

constexpr char kLeaseMark[] = "adding dns";

std::atomic<int> gDongleType{0};

// The process id in `ifname`'s pid file, when a udhcpc runs under it.
int RunningClient(const char* ifname) {
  std::ifstream pidFile(PathRoot::Resolve(udhcpc_pid_file(ifname)));
  long pid = 0;
  if (!(pidFile >> pid) || pid <= 1 || pid > 4194304) return 0;
  // The process list is the kernel's, not a file of the board's root.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string program;
  if (!std::getline(cmdline, program, '\0') || program.find("udhcpc") == std::string::npos) return 0;
  return static_cast<int>(pid);
}

}  // namespace

std::string udhcpc_pid_file(const char* ifname) { return std::string("/tmp/udhcpc.") + ifname + ".pid"; }

int start_udhcpc(const char* ifname) {
  const std::string pidFile = ShellQuote(PathRoot::Resolve(udhcpc_pid_file(ifname)));
  DeviceRunner runner;
  runner.SetTimeout(kUdhcpcTimeout);
  if (runner.Run("udhcpc -n -p %s -i %s", pidFile.c_str(), ShellQuote(ifname).c_str()) != 0) {
    DeviceDebug::Print(DeviceDebug::White, "[wap]Commnad Err %s\n", "udhcpc");
    return -1;
  }
  for (int index = 0; index < runner.GetResultLineCount(); ++index) {
    DeviceString line;
    if (runner.GetResultLine(index, line) && line.Find(kLeaseMark, 0) >= 0) return 2;
  }
  return 1;
}

void stop_udhcpc(const char* ifname) {
  const int pid = RunningClient(ifname);
  if (pid == 0) return;
  DeviceDebug::Print(DeviceDebug::White, "find_pid_and_kill >> %d%s\n", pid, "");
  DeviceRunner runner;
  runner.Run("cmdsystemkill -9 %d", pid);
}

bool is_start_udhcpc(const char* ifname) {
  const bool running = RunningClient(ifname) != 0;
  DeviceDebug::Print(DeviceDebug::White, "is_start_udhcpc %d%s\n", running ? 1 : 0, "");
  return running;
}

void dongType(int type) { gDongleType.store(type); }
int dong_type() { return gDongleType.load(); }
