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

std::string wifi_tool_dir() {
  const int type = dong_type();
  return type == 3 || type == 4 ? "/usr/sbin/8821cu_8188fu/" : "/usr/sbin/8188eu_8188cu/";
}

namespace {

constexpr char kWpaControl[] = "/var/run/wpa_supplicant";

// "<tool dir>wpa_cli -p<control> -i<if> <request>", the paths under the
// root; the request's outside texts are quoted by the caller.
int RunWpaCli(DeviceRunner& runner, const char* ifname, const std::string& request) {
  const std::string tool = ShellQuote(PathRoot::Resolve(wifi_tool_dir() + "wpa_cli"));
  const std::string control = ShellQuote(std::string("-p") + PathRoot::Resolve(kWpaControl));
  const std::string interface = ShellQuote(std::string("-i") + ifname);
  return runner.Run("%s %s %s %s", tool.c_str(), control.c_str(), interface.c_str(), request.c_str());
}

int OkResult(const char* ifname, const std::string& request) {
  DeviceRunner runner;
  if (RunWpaCli(runner, ifname, request) != 0 || runner.GetResultLineCount() <= 0) return -1;
  DeviceString line;
  if (!runner.GetResultLine(0, line)) return -1;
  const std::string answer(line.c_str());
  if (answer.rfind("OK", 0) == 0) return 2;
  if (answer.rfind("FAIL", 0) == 0) return 1;
  return 0;
}

// wpa_cli's text argument: the text in double quotes, as one shell word.
std::string QuotedText(const std::string& text) { return ShellQuote("\"" + text + "\""); }

}  // namespace

int remove_network(const char* ifname, int id) { return OkResult(ifname, "remove_network " + std::to_string(id)); }

int ap_scan(const char* ifname, int mode) { return OkResult(ifname, "ap_scan " + std::to_string(mode)); }

int select_network(const char* ifname, int id) { return OkResult(ifname, "select_network " + std::to_string(id)); }

int set_network_ssid(const char* ifname, int id, const std::string& ssid) {
  return OkResult(ifname, "set_network " + std::to_string(id) + " ssid " + QuotedText(ssid));
}

int set_network_psk(const char* ifname, int id, const std::string& key) {
  if (key.empty()) {
    DeviceDebug::Print(DeviceDebug::White, "[KEY == NONE] OPENMODE%s\n", "");
    return OkResult(ifname, "set_network " + std::to_string(id) + " key_mgmt NONE");
  }
  return OkResult(ifname, "set_network " + std::to_string(id) + " psk " + QuotedText(key));
}

int add_network(const char* ifname) {
  DeviceRunner runner;
  if (RunWpaCli(runner, ifname, "add_network") != 0) return -1;
  for (int index = 0; index < runner.GetResultLineCount(); ++index) {
    DeviceString line;
    if (!runner.GetResultLine(index, line)) continue;
    char* end = nullptr;
    const long id = std::strtol(line.c_str(), &end, 10);
    if (end != line.c_str() && id >= 0 && id < 100000) return static_cast<int>(id);
  }
  return -1;
}
