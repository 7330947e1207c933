/*
 * Starts, stops and queries the DHCP client (udhcpc) and wpa_supplicant through DeviceRunner shell
 * commands, and drives wpa_supplicant through wpa_cli requests for networks and scans. Paths
 * passed to the shell are resolved under PathRoot and quoted with ShellQuote. wpa_cli answers are
 * read from the runner's output lines, and most network calls map them to 2 for OK, 1 for FAIL, 0
 * for other text and -1 when the command fails. The dongle type set by dongType is held in an
 * atomic shared by all callers and picks the directory the Wi-Fi tools are run from.
 */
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
#include "main/kora/system/tools.h"
#include "platform/path_root.h"

namespace {

constexpr char kLeaseMark[] = "adding dns";

std::atomic<int> gDongleType{0};

// The process id in `ifname`'s pid file, when a udhcpc runs under it.
int RunningClient(const char* ifname) {
  std::ifstream pidFile(PathRoot::Resolve(udhcpc_pid_file(ifname)));
  long pid = 0;
  // A missing or unreadable file, or a number outside 2..4194304, counts as no client.
  if (!(pidFile >> pid) || pid <= 1 || pid > 4194304) return 0;
  // The process list is the kernel's, not a file of the board's root.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string program;
  // The first NUL-separated field of cmdline is the program; requiring "udhcpc" in it keeps a
  // stale pid file, whose number may now belong to another process, from being reported or killed.
  if (!std::getline(cmdline, program, '\0') || program.find("udhcpc") == std::string::npos) return 0;
  return static_cast<int>(pid);
}

}  // namespace

std::string udhcpc_pid_file(const char* ifname) { return std::string("/tmp/udhcpc.") + ifname + ".pid"; }

int start_udhcpc(const char* ifname) {
  const std::string pidFile = ShellQuote(PathRoot::Resolve(udhcpc_pid_file(ifname)));
  DeviceRunner runner;
  runner.SetTimeout(kUdhcpcTimeout);
  // Both the pid file path and the interface name are quoted, so an interface name cannot add
  // shell words; the run is given kUdhcpcTimeout, and a non-zero result gives -1.
  if (runner.Run("udhcpc -n -p %s -i %s", pidFile.c_str(), ShellQuote(ifname).c_str()) != 0) {
    DeviceDebug::Print(DeviceDebug::White, "[wap]Commnad Err %s\n", "udhcpc");
    return -1;
  }
  for (int index = 0; index < runner.GetResultLineCount(); ++index) {
    DeviceString line;
    // The result is 2 when any output line holds "adding dns", else 1 for a run that succeeded
    // without it.
    if (runner.GetResultLine(index, line) && line.Find(kLeaseMark, 0) >= 0) return 2;
  }
  return 1;
}

void stop_udhcpc(const char* ifname) {
  const int pid = RunningClient(ifname);
  // No client found means there is nothing to stop.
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
  // Dongle types 3 and 4 use one tool directory; every other value, the initial 0 included, uses
  // the other.
  return type == 3 || type == 4 ? "/usr/sbin/8821cu_8188fu/" : "/usr/sbin/8188eu_8188cu/";
}

namespace {

constexpr char kWpaControl[] = "/var/run/wpa_supplicant";

constexpr char kWpaSupplicant[] = "wpa_supplicant";
constexpr std::chrono::seconds kScanSettle{3};
constexpr std::chrono::seconds kScanResultsInterval{1};
constexpr int kScanResultsReadings = 2;

// "<tool dir>wpa_cli -p<control> [-i<if>] <request>", the paths under the
// root; the request's outside texts are quoted by the caller.
int RunWpaCli(DeviceRunner& runner, const char* ifname, const std::string& request) {
  const std::string tool = ShellQuote(PathRoot::Resolve(wifi_tool_dir() + "wpa_cli"));
  const std::string control = ShellQuote(std::string("-p") + PathRoot::Resolve(kWpaControl));
  // Without an interface no -i word is passed; the empty text only leaves an extra space in the
  // command.
  const std::string interface = ifname != nullptr ? ShellQuote(std::string("-i") + ifname) : std::string();
  return runner.Run("%s %s %s %s", tool.c_str(), control.c_str(), interface.c_str(), request.c_str());
}

bool OutputHolds(DeviceRunner& runner, const std::string& text) {
  for (int index = 0; index < runner.GetResultLineCount(); ++index) {
    DeviceString line;
    if (runner.GetResultLine(index, line) && std::string(line.c_str()).find(text) != std::string::npos) return true;
  }
  return false;
}

int OkResult(const char* ifname, const std::string& request) {
  DeviceRunner runner;
  if (RunWpaCli(runner, ifname, request) != 0 || runner.GetResultLineCount() <= 0) return -1;
  DeviceString line;
  if (!runner.GetResultLine(0, line)) return -1;
  const std::string answer(line.c_str());
  // Only the first output line is judged: a line starting with OK gives 2, one starting with FAIL
  // gives 1, anything else gives 0.
  if (answer.rfind("OK", 0) == 0) return 2;
  if (answer.rfind("FAIL", 0) == 0) return 1;
  return 0;
}

// wpa_cli's text argument: the text in double quotes, as one shell word.
std::string QuotedText(const std::string& text) { return ShellQuote("\"" + text + "\""); }

// A scan result line ends with the network's name after a tab.
bool ListsNetwork(DeviceRunner& runner, const std::string& ssid) {
  for (int index = 0; index < runner.GetResultLineCount(); ++index) {
    DeviceString line;
    if (!runner.GetResultLine(index, line)) continue;
    const std::string text(line.c_str());
    // The name is taken after the last tab and must match whole: ssid "home" matches a line ending
    // in a tab and "home", but not one ending in "home2".
    const size_t tab = text.rfind('\t');
    if (tab != std::string::npos && text.compare(tab + 1, std::string::npos, ssid) == 0) return true;
  }
  return false;
}

}  // namespace

int remove_network(const char* ifname, int id) { return OkResult(ifname, "remove_network " + std::to_string(id)); }

int ap_scan(const char* ifname, int mode) { return OkResult(ifname, "ap_scan " + std::to_string(mode)); }

int select_network(const char* ifname, int id) { return OkResult(ifname, "select_network " + std::to_string(id)); }

int set_network_ssid(const char* ifname, int id, const std::string& ssid) {
  return OkResult(ifname, "set_network " + std::to_string(id) + " ssid " + QuotedText(ssid));
}

int set_network_psk(const char* ifname, int id, const std::string& key) {
  // An empty key makes the network open (key_mgmt NONE) instead of setting an empty passphrase.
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
    // The first line that starts with a number in 0..99999 is taken as the new network's id; lines
    // that are not numbers are skipped, and if none qualifies the result is -1.
    const long id = std::strtol(line.c_str(), &end, 10);
    if (end != line.c_str() && id >= 0 && id < 100000) return static_cast<int>(id);
  }
  return -1;
}

int scanning_ap(const std::string& ssid, const Clock& clock) {
  {
    DeviceRunner runner;
    // The scan is started without an interface; its output must hold OK, or -2 is returned before
    // any wait.
    if (RunWpaCli(runner, nullptr, "scan") != 0 || !OutputHolds(runner, "OK")) {
      DeviceDebug::Print(DeviceDebug::White, "wpa_cli scan fail!%s\n", "");
      return -2;
    }
  }
  // The results are read twice, after 3 s and again after a further second; with an empty ssid no
  // line can match, so the outcome is -4 after both readings.
  clock.SleepFor(kScanSettle);
  for (int reading = 0; reading < kScanResultsReadings; ++reading) {
    if (reading > 0) clock.SleepFor(kScanResultsInterval);
    DeviceDebug::Print(DeviceDebug::White,
                       "============================== SCAN SSID ==============================%s\n", "");
    DeviceRunner runner;
    // A reading whose command fails is skipped, not fatal.
    if (RunWpaCli(runner, nullptr, "scan_results") != 0) continue;
    if (!ssid.empty() && ListsNetwork(runner, ssid)) {
      DeviceDebug::Print(DeviceDebug::White, "[WIFI] FIND SSID[%s] OK%s\n", ssid.c_str(), "");
      return 0;
    }
  }
  return -4;
}

void start_wpa_supplicant(const char* ifname) {
  const std::string dir = wifi_tool_dir();
  const std::string tool = ShellQuote(PathRoot::Resolve(dir + kWpaSupplicant));
  // Interface ra0 reads wpa_supplicant.conf and any other interface reads wpa.conf, both from the
  // dongle's tool directory.
  const char* file = std::strcmp(ifname, "ra0") == 0 ? "wpa_supplicant.conf" : "wpa.conf";
  const std::string interface = ShellQuote(std::string("-i") + ifname);
  const std::string configuration = ShellQuote("-c" + PathRoot::Resolve(dir + file));
  DeviceRunner runner;
  // -B runs wpa_supplicant in the background, so the call returns without waiting for it to
  // connect.
  runner.Run("cmdsystem%s -Dwext %s %s -B", tool.c_str(), interface.c_str(), configuration.c_str());
}

void stop_wpa_supplicant() {
  const int pid = DC_GetPidByName(kWpaSupplicant);
  // A pid below 1 means no wpa_supplicant was found.
  if (pid < 1) return;
  DeviceDebug::Print(DeviceDebug::White, "find_pid_and_kill >> %d%s\n", pid, "");
  DeviceRunner runner;
  runner.Run("cmdsystemkill -9 %d", pid);
}

bool is_start_wpa_supplicant() {
  const bool running = DC_GetPidByName(kWpaSupplicant) > 0;
  DeviceDebug::Print(DeviceDebug::White, "is_start_wpa_supplicant %d%s\n", running ? 1 : 0, "");
  return running;
}
