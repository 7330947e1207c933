/*
 * Plays the Wi-Fi dongle tools from files under <root>/.board and <root>/sys/module instead of a
 * radio or driver. Most handlers read a file laid out under the root, print what the real tool
 * would, and return at once. insmod and rmmod keep loaded modules as directories, and wpa_cli
 * keeps the next network id in a counter file. hostapd and wpa_supplicant check their
 * configuration, then either block in pause or, with -B, fork a detached child that waits until a
 * signal ends it. wpa_cli's answers depend on whether /proc shows a process named wpa_supplicant,
 * and udhcpd replaces the executor with the host's program.
 */
#include "sim/executor/wifi_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/executor/executor_log.h"
#include "sim/executor/host_program.h"

namespace {

// Each path is appended to the root text. A missing file is itself an answer: no devices, the
// canned scan, no stations, no failing commands, or no networks yet.
constexpr char kUsbDevices[] = "/.board/usb-devices";
constexpr char kScan[] = "/.board/iwlist-scan";
constexpr char kHostapdCopy[] = "/.board/hostapd.conf";
constexpr char kStations[] = "/.board/hostapd-stations";
constexpr char kScanResults[] = "/.board/wpa-scan-results";
constexpr char kWpaFail[] = "/.board/wpa-cli-fail";
constexpr char kWpaNetworks[] = "/.board/wpa-networks";

// What a scan finds where no scan file is laid out: one network each on
// channels 1, 6 and 11, channel 11 the strongest.
constexpr char kCannedScan[] =
    "wlan0     Scan completed :\n"
    "          Cell 01 - Address: 02:00:00:00:01:01\n"
    "                    ESSID:\"office\"\n"
    "                    Frequency:2.412 GHz (Channel 1)\n"
    "                    Quality=40/100  Signal level=-70/100\n"
    "          Cell 02 - Address: 02:00:00:00:01:06\n"
    "                    ESSID:\"depot\"\n"
    "                    Frequency:2.437 GHz (Channel 6)\n"
    "                    Quality=50/100  Signal level=-60/100\n"
    "          Cell 03 - Address: 02:00:00:00:01:0b\n"
    "                    ESSID:\"yard\"\n"
    "                    Frequency:2.462 GHz (Channel 11)\n"
    "                    Quality=70/100  Signal level=-45/100\n";

// The access point's keys in the order the device writes them ("uuid"
// follows "ssid" for Wi-Fi Direct and is not required).
constexpr const char* kHostapdKeys[] = {
    "ctrl_interface", "interface",    "ssid",          "channel",        "wpa",          "wpa_passphrase",
    "eap_server",     "wps_state",    "device_name",   "manufacturer",   "model_name",   "model_number",
    "serial_number",  "device_type",  "os_version",    "driver",         "beacon_int",   "hw_mode",
    "ieee80211n",     "wme_enabled",  "ht_capab",      "wpa_key_mgmt",   "wpa_pairwise", "max_num_sta",
    "wpa_group_rekey",
};

// Reads the whole file at once and returns false only when it cannot be opened, so an empty file
// gives true and an empty text.
bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  return true;
}

// Splits on newlines. A final line without a newline is kept, and a trailing newline adds no empty
// line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "/kora7/modules/8188eu.ko" -> "8188eu".
std::string ModuleName(const std::string& path) {
  // Keeps the text after the last slash, or all of it when there is none, because npos + 1 is 0.
  // It drops a trailing ".ko" only when something precedes it, so ".ko" alone stays ".ko".
  std::string name = path.substr(path.find_last_of('/') + 1);
  const std::string suffix = ".ko";
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

// Allows only letters, digits, '_' and '-', so the name is always one directory entry. "8188eu"
// passes, while "", ".", ".." and "x.y" fail.
bool ValidModuleName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// The first argument that is no option, or "".
std::string FirstOperand(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // The empty argument and any word starting with '-' are skipped, a lone "-" included.
    if (!arg.empty() && arg[0] != '-') return arg;
  }
  return std::string();
}

bool HasOption(const std::vector<std::string>& args, const std::string& option) {
  for (const std::string& arg : args) {
    if (arg == option) return true;
  }
  return false;
}

// True while a process whose program name is `name` runs (the kernel's
// process list, the board's own PID namespace).
bool ProgramRuns(const std::string& name) {
  // Looks only at numeric /proc entries and compares the basename of each command line's first
  // word, read up to its first zero byte. A process that ends between readdir and the read just
  // fails to read and is skipped. Without /proc the result is false.
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    std::ifstream cmdline(std::string("/proc/") + entry->d_name + "/cmdline");
    std::string program;
    if (!std::getline(cmdline, program, '\0')) continue;
    if (program.substr(program.find_last_of('/') + 1) == name) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

// A daemon's -B: the caller gets its answer at once, the process stays in
// the background (its own session, no descriptor of the executor's
// request held) until it is ended.
int StayInBackground() {
  // Flushes every stdio stream before forking, so text already printed is written once, by the
  // parent, and not again by the child.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  // The parent returns 0 at once as the tool's status; only the child goes on.
  if (child > 0) return 0;
  // The child starts its own session, points its standard streams at /dev/null and closes
  // descriptors 3 to 1023. It then holds no pipe or mark descriptor of the executor's request, so
  // the request can finish while the child lives.
  setsid();
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
  }
  for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) close(fd);
  // SIGTERM and SIGINT get their default action back so a signal ends the process, which otherwise
  // waits in pause forever.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  for (;;) pause();
}

// The value after option `name` ("-c FILE" or "-cFILE").
std::string OptionValue(const std::vector<std::string>& args, const std::string& name) {
  // The first match wins, separate or joined: for "-c", both {"-c", "a.conf"} and {"-ca.conf"}
  // give "a.conf". A trailing "-c" with nothing after it is skipped, and any longer word beginning
  // with the option counts as joined.
  for (size_t index = 0; index < args.size(); ++index) {
    if (args[index] == name && index + 1 < args.size()) return args[index + 1];
    if (args[index].size() > name.size() && args[index].compare(0, name.size(), name) == 0) {
      return args[index].substr(name.size());
    }
  }
  return std::string();
}

}  // namespace

std::string LsusbLine(const std::string& entry, int number) {
  std::istringstream in(entry);
  std::string id;
  // The first word is the id; a blank line or one starting with '#' names no device.
  if (!(in >> id) || id[0] == '#') return std::string();
  // The id must be four hex digits, a colon and four hex digits, as in "0bda:8179".
  if (id.size() != 9 || id[4] != ':') return std::string();
  for (size_t index = 0; index < id.size(); ++index) {
    if (index != 4 && !std::isxdigit(static_cast<unsigned char>(id[index]))) return std::string();
  }
  std::string name;
  // The rest of the line, with leading blanks and tabs removed, is the optional name.
  std::getline(in, name);
  const size_t start = name.find_first_not_of(" \t");
  name = start == std::string::npos ? std::string() : name.substr(start);
  char line[64];
  // The device number is printed as three digits modulo 1000, so 2 gives "Bus 001 Device 002: ID
  // 0bda:8179". The 64-byte buffer holds this prefix for any valid id.
  std::snprintf(line, sizeof(line), "Bus 001 Device %03d: ID %s", number % 1000, id.c_str());
  return name.empty() ? std::string(line) : std::string(line) + " " + name;
}

std::string MissingHostapdKey(const std::string& configuration) {
  // `next` counts the required keys found in order. Only a line whose text before '=' equals the
  // awaited key advances it, while other keys and lines without '=' are passed over. Extra keys
  // may sit between required ones, but a required key that comes too early does not count.
  size_t next = 0;
  for (const std::string& line : Lines(configuration)) {
    if (next == sizeof(kHostapdKeys) / sizeof(kHostapdKeys[0])) break;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (line.compare(0, equals, kHostapdKeys[next]) == 0) ++next;
  }
  // Names the first key never reached, so a file with every key except "channel" returns
  // "channel". When all 25 keys are found, the result is the empty text.
  return next == sizeof(kHostapdKeys) / sizeof(kHostapdKeys[0]) ? std::string() : kHostapdKeys[next];
}

int LsusbTool(const ToolCall& call) {
  std::string devices;
  if (!ReadFile(call.root + kUsbDevices, &devices)) return 0;
  // Valid entries get device numbers 2, 3 and so on in file order; skipped lines use no number.
  int number = 1;
  for (const std::string& entry : Lines(devices)) {
    const std::string line = LsusbLine(entry, number + 1);
    if (line.empty()) continue;
    std::printf("%s\n", line.c_str());
    ++number;
  }
  return 0;
}

int IwlistTool(const ToolCall& call) {
  // Only a "scan" or "scanning" argument prints anything; any other call answers nothing with
  // status 0.
  if (!HasOption(call.args, "scan") && !HasOption(call.args, "scanning")) return 0;
  std::string scan;
  if (!ReadFile(call.root + kScan, &scan)) scan = kCannedScan;
  std::fputs(scan.c_str(), stdout);
  return 0;
}

int InsmodTool(const ToolCall& call) {
  const std::string file = FirstOperand(call.args);
  const std::string name = ModuleName(file);
  if (!ValidModuleName(name)) {
    std::fprintf(stderr, "insmod: ERROR: missing or bad module filename '%s'\n", file.c_str());
    return 1;
  }
  // Creates <root>/sys and <root>/sys/module first and ignores their errors, so only the module's
  // own mkdir decides. An existing directory means the module is already loaded and gives "File
  // exists" with status 1.
  const std::string folder = call.root + "/sys/module";
  mkdir((call.root + "/sys").c_str(), 0755);
  mkdir(folder.c_str(), 0755);
  if (mkdir((folder + "/" + name).c_str(), 0755) != 0) {
    std::fprintf(stderr, "insmod: ERROR: could not insert module %s: %s\n", file.c_str(),
                 errno == EEXIST ? "File exists" : std::strerror(errno));
    return 1;
  }
  return 0;
}

int RmmodTool(const ToolCall& call) {
  const std::string name = ModuleName(FirstOperand(call.args));
  // Removing the module directory is the unload. A bad name, or a directory that is absent or not
  // empty, gives the same not-loaded message and status 1.
  if (!ValidModuleName(name) || rmdir((call.root + "/sys/module/" + name).c_str()) != 0) {
    std::fprintf(stderr, "rmmod: ERROR: Module %s is not currently loaded\n", name.c_str());
    return 1;
  }
  return 0;
}

int HostapdTool(const ToolCall& call) {
  std::string file;
  // The last word not starting with '-' is the configuration file, read at the path as given
  // rather than under the root.
  for (const std::string& arg : call.args) {
    if (!arg.empty() && arg[0] != '-') file = arg;  // the last operand
  }
  std::string configuration;
  if (file.empty() || !ReadFile(file, &configuration)) {
    std::fprintf(stderr, "Could not open configuration file '%s' for reading.\n", file.c_str());
    return 1;
  }
  const std::string missing = MissingHostapdKey(configuration);
  if (!missing.empty()) {
    std::fprintf(stderr, "%s: '%s' missing or out of order\n", file.c_str(), missing.c_str());
    // The refusal also goes into the executor log, so the board's account shows which key was at
    // fault.
    ExecutorLog(call.root).Append("hostapd refused " + file + ": " + missing + " missing or out of order");
    return 1;
  }
  // The accepted configuration is copied line by line, with every wpa_passphrase line's value
  // replaced by "***", so the copy under the root carries no pass phrase.
  std::ofstream copy(call.root + kHostapdCopy, std::ios::trunc);
  for (const std::string& line : Lines(configuration)) {
    copy << (line.rfind("wpa_passphrase=", 0) == 0 ? std::string("wpa_passphrase=***") : line) << "\n";
  }
  copy.close();
  // Without -B the tool stays in the foreground and blocks in pause until a signal ends it.
  if (!HasOption(call.args, "-B")) {
    for (;;) pause();
  }
  return StayInBackground();
}

int HostapdCliTool(const ToolCall& call) {
  // Only all_sta reads a file; every other command answers "OK".
  if (HasOption(call.args, "all_sta")) {
    std::string stations;
    if (ReadFile(call.root + kStations, &stations)) std::fputs(stations.c_str(), stdout);
    return 0;
  }
  std::printf("OK\n");
  return 0;
}

int WpaSupplicantTool(const ToolCall& call) {
  // The -c file must be readable at the path given and -i must name an interface. If either is
  // missing the result is status 255, and no interface is touched.
  const std::string configuration = OptionValue(call.args, "-c");
  std::string text;
  if (configuration.empty() || !ReadFile(configuration, &text)) {
    std::fprintf(stderr, "Failed to open config file '%s', error: No such file or directory\n",
                 configuration.c_str());
    return 255;
  }
  const std::string ifname = OptionValue(call.args, "-i");
  if (ifname.empty()) {
    std::fprintf(stderr, "Interface name not given\n");
    return 255;
  }
  // It brings its interface up, as the real one does (the board's own
  // network namespace).
  std::string output;
  // The ip command's output and status are not checked, so a failure to bring the link up does not
  // stop the daemon.
  HostProgram::Run("ip", {"link", "set", ifname, "up"}, &output);
  if (!HasOption(call.args, "-B")) {
    for (;;) pause();
  }
  return StayInBackground();
}

int WpaCliTool(const ToolCall& call) {
  const std::string ifname = OptionValue(call.args, "-i");
  // Every command fails with status 255 while no wpa_supplicant process is found; a running -B
  // daemon is what lets later calls succeed.
  if (!ProgramRuns("wpa_supplicant")) {
    std::printf("Failed to connect to non-global ctrl_ifname: %s  error: No such file or directory\n",
                ifname.c_str());
    return 255;
  }
  std::string command;
  // The first word not starting with '-' is the command, so "wpa_cli scan_results" gives
  // "scan_results".
  for (const std::string& arg : call.args) {
    if (!arg.empty() && arg[0] != '-') {
      command = arg;
      break;
    }
  }
  std::string failing;
  // A command listed, one per line, in the fail file answers "FAIL" with status 0 before it has
  // any effect, so a failing add_network takes no id.
  if (ReadFile(call.root + kWpaFail, &failing)) {
    for (const std::string& line : Lines(failing)) {
      if (!command.empty() && line == command) {
        std::printf("FAIL\n");
        return 0;
      }
    }
  }
  if (command == "add_network") {
    std::string count;
    // The counter file holds the next id, and a missing file or negative count starts at 0. Each
    // call prints the current value and stores one more, so the first three calls print 0, 1 and
    // 2.
    int id = ReadFile(call.root + kWpaNetworks, &count) ? std::atoi(count.c_str()) : 0;
    if (id < 0) id = 0;
    std::ofstream(call.root + kWpaNetworks, std::ios::trunc) << id + 1 << "\n";
    std::printf("%d\n", id);
    return 0;
  }
  if (command == "scan_results") {
    // The header line is printed even when there is no results file.
    std::printf("bssid / frequency / signal level / flags / ssid\n");
    std::string results;
    if (ReadFile(call.root + kScanResults, &results)) std::fputs(results.c_str(), stdout);
    return 0;
  }
  std::printf("OK\n");
  return 0;
}

int UdhcpdTool(const ToolCall& call) {
  // Runs the host's own udhcpd in place of the executor, with argv[0] "udhcpd" followed by the
  // caller's arguments unchanged. All streams are flushed first because execv discards unwritten
  // stdio buffers.
  const std::string program = HostProgram::Find("udhcpd");
  if (program.empty()) {
    std::fprintf(stderr, "udhcpd: not installed on this machine (scripts/setup installs it)\n");
    return 127;
  }
  std::vector<std::string> words = {"udhcpd"};
  words.insert(words.end(), call.args.begin(), call.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execv(program.c_str(), argv.data());
  // execv returns only on failure, and the tool then exits 127, as a shell does for a program it
  // cannot run.
  std::perror("udhcpd");
  return 127;
}
