/*
 * Runtime helpers that reach outside the process: the time-zone link and the C library's zone, the
 * system and real-time clocks set through the command runner, process lookup and termination by
 * scanning /proc, and a one-read sysfs value. Zone names and calendars are checked before any link
 * or shell command is built from them. The clock setter and the kill loop report success only from
 * what the shell's status line or /proc shows afterwards.
 */
#include "main/kora/system/tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/neighbours.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/system/shell_exit_status.h"
#include "main/kora/base/text_copy.h"
#include "platform/local_zone.h"
#include "platform/path_root.h"

namespace {

constexpr char kSourceName[] = "tools.cxx";
constexpr char kLocaltimeLink[] = "/tmp/localtime";
constexpr char kZoneFolder[] = "/usr/share/zoneinfo";
constexpr size_t kMaxZoneLength = 31;
constexpr size_t kCmdlineBytes = 256;
// Twenty checks 50 ms apart, so DC_KillByName waits about one second at most.
constexpr int kKillChecks = 20;
constexpr std::chrono::milliseconds kKillCheckInterval{50};

void LogTimezoneError(int line, const char* text) {
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default, "%s:%s:%d: error: %s%s\n",
                     kSourceName, "SetTimezone", line, text, "");
}

bool IsZoneCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
         c == '-';
}

// Letters, digits, '_', '+', '-' in non-empty components joined by '/'.
bool IsZoneName(const std::string& zone) {
  if (zone.size() > kMaxZoneLength) return false;
  bool componentEmpty = true;
  for (char c : zone) {
    if (c == '/') {
      // A '/' with nothing since the start or since the last '/' ends the check: "/Europe" and
      // "Europe//Berlin" are refused.
      if (componentEmpty) return false;
      componentEmpty = true;
    } else if (IsZoneCharacter(c)) {
      componentEmpty = false;
    } else {
      return false;
    }
  }
  // A trailing '/' leaves the last component empty, so "Europe/" is refused.
  return !componentEmpty;
}

// A /proc entry name that reads as a non-zero decimal number.
int ProcessId(const char* name) {
  // A leading zero or non-digit (".", "self", "0") is no pid; strtol alone would also accept
  // leading blanks or a sign.
  if (*name < '1' || *name > '9') return 0;
  char* end = nullptr;
  const long value = std::strtol(name, &end, 10);
  if (*end != '\0' || value <= 0 || value > 0x7fffffffL) return 0;
  return static_cast<int>(value);
}

// argv[0] of a process: its cmdline up to the first NUL (at most 256 bytes
// read). Empty for kernel threads, zombies and vanished processes.
std::string ProgramPath(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buffer[kCmdlineBytes];
  const ssize_t length = read(fd, buffer, sizeof(buffer));
  close(fd);
  if (length <= 0) return std::string();
  // strnlen stops at the first NUL inside what was read, so only argv[0] remains; 256 bytes
  // without a NUL are kept whole.
  return std::string(buffer, strnlen(buffer, static_cast<size_t>(length)));
}

// The calendar as timegm gives it back: false when it is no real time.
bool IsRealTime(const std::tm& utc) {
  std::tm normal = utc;
  // Example: 31 February (tm_mon 1, tm_mday 31) comes back as an early-March date, so the fields
  // differ and the time is refused.
  timegm(&normal);  // carries every field beyond its range into the next
  return normal.tm_year == utc.tm_year && normal.tm_mon == utc.tm_mon && normal.tm_mday == utc.tm_mday &&
         normal.tm_hour == utc.tm_hour && normal.tm_min == utc.tm_min && normal.tm_sec == utc.tm_sec;
}

// Runs `command` with its exit status appended: true when it reported 0.
bool RunReportingStatus(const char* command) {
  DeviceRunner runner;
  runner.RunCommand(ShellExitStatus::Append(command).c_str());
  DeviceString line;
  for (int i = 0; runner.GetResultLine(i, line); ++i) {
    int code = -1;
    // The first status line decides; when no status line arrives (time-out, runner failure) the
    // result is false.
    if (ShellExitStatus::Read(line.c_str(), &code)) return code == 0;
  }
  return false;
}

bool ProcessDirectoryExists(int pid) { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

}  // namespace

void SetTimezone(const char* zone) {
  const std::string text = zone != nullptr ? zone : "";
  if (!text.empty() && !IsZoneName(text)) {
    LogTimezoneError(__LINE__, "invalid time zone name; link kept");
    return;
  }
  const std::filesystem::path link = PathRoot::Resolve(kLocaltimeLink);
  const std::string target = std::string(kZoneFolder) + "/" + text;
  try {
    // symlink_status: the link itself counts, whether or not its target
    // exists.
    if (std::filesystem::exists(std::filesystem::symlink_status(link))) std::filesystem::remove(link);
    // create_symlink fails when the name still exists, so the removal must come first; an error
    // from either call lands in the catch below.
    std::filesystem::create_symlink(target, link);
  } catch (const std::filesystem::filesystem_error& error) {
    LogTimezoneError(__LINE__, error.what());
    return;
  }
  std::printf("Set Time zone %s\n", text.c_str());
  // tzset(), also where the C library would keep the zone it read before.
  LocalZone::Reload();
}

void SetTimezone() {
  const calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  // One byte more than the fixed-size settings field, leaving room for a terminator after a full
  // field.
  char zone[sizeof(conf->Timezone) + 1];
  CopyField(zone, sizeof(zone), conf->Timezone, sizeof(conf->Timezone));
  SetTimezone(zone);
}

bool SetClockFromUtc(const std::tm& utc, const char* rtcCommand) {
  const int year = utc.tm_year + 1900;
  // Example: tm_year 124 gives 2024 and passes; tm_year -901 gives 999 and is refused before any
  // command runs.
  if (year < 1000 || year > 9999 || !IsRealTime(utc)) {
    KORA_ERROR_LINE(kSourceName, "no time to set: %d.%02d.%02d-%02d:%02d:%02d", year, utc.tm_mon + 1, utc.tm_mday,
                    utc.tm_hour, utc.tm_min, utc.tm_sec);
    return false;
  }
  char date[64];
  std::snprintf(date, sizeof(date), "date -u %04d.%02d.%02d-%02d:%02d:%02d", year, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  // Only the date command's status is returned; the outcome of the RTC command is not looked at.
  const bool set = RunReportingStatus(date);
  if (rtcCommand != nullptr) DeviceRunner().RunCommand(rtcCommand);
  // The serial sender's timer counts on the clock that just moved.
  const SharedData* board = SharedManager::Board();
  // The timer is cancelled when there is no board or MicomRenew is false; with MicomRenew set it
  // is left alone.
  if (board == nullptr || !board->MicomRenew.load()) Neighbours::Get().SerialMicomTxCancelTimer();
  return set;
}

int DC_GetPidByName(const DeviceString& name) {
  // The process list is the kernel's, not a file of the board's root.
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    DeviceDebug::Print(DeviceDebug::White, "Can't open /proc\n%s\n", "");
    return -1;
  }
  int found = -1;
  // Every path contains the empty text, so find would match the first process; the empty name
  // finds nothing instead.
  if (!name.empty()) {
    while (const dirent* entry = readdir(proc)) {
      const int pid = ProcessId(entry->d_name);
      if (pid == 0) continue;
      // This is a substring match: "ntp" also matches "/usr/sbin/ntpd", and the first such entry
      // in readdir order wins.
      if (ProgramPath(pid).find(name) != std::string::npos) {
        found = pid;
        break;
      }
    }
  }
  closedir(proc);
  return found;
}

int DC_KillByName(const DeviceString& name, const Clock& clock) {
  const int pid = DC_GetPidByName(name);
  // No process, or /proc unreadable (-1): there is nothing to kill, so the result is 0.
  if (pid < 1) return 0;
  char command[128];
  std::snprintf(command, sizeof(command), "kill -15 %d", pid);
  DeviceDebug::Print(DeviceDebug::White, "%s: %s%s\n", name.c_str(), command, "");
  DeviceRunner runner;
  runner.RunCommand(command);
  for (int attempt = 0; attempt < kKillChecks; ++attempt) {
    clock.SleepFor(kKillCheckInterval);
    const int again = DC_GetPidByName(name);
    // The process counts as gone when the name finds no process any more, or when the found pid's
    // /proc directory vanished between the scan and this check.
    if (again < 1 || !ProcessDirectoryExists(again)) return 1;
    // While it is still there, SIGTERM is sent again before the next wait.
    runner.RunCommand(command);
  }
  return 0;
}

bool ReadSysfs(const char* devicePath, std::string* text) {
  text->clear();
  const int fd = open(PathRoot::Resolve(devicePath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The buffer is zeroed and read one byte short, so at most kSysfsValueSize - 1 bytes are taken.
  char buffer[kSysfsValueSize] = {};
  ssize_t length;
  do {
    length = read(fd, buffer, sizeof(buffer) - 1);
  } while (length < 0 && errno == EINTR);
  close(fd);
  if (length < 0) return false;
  text->assign(buffer, static_cast<size_t>(length));
  const size_t end = text->find_first_of("\r\n");
  // Only what comes before the first CR or LF is kept: "1\n" gives "1".
  if (end != std::string::npos) text->resize(end);
  return true;
}
