/*
 * Carries out or records the program's effects on the host. Each public call first asks PathRoot
 * whether the board is simulated. If it is, the call writes a record under the root: the clock
 * offset file is replaced whole, and a power request is appended as a line. Otherwise x86-64
 * builds report the effect as missing and fail, while other builds set the time of day or run the
 * power command through the shell. ClockOffsetSeconds and BoardNow read the offset back, so the
 * simulated clock follows SetWallClock.
 */
#include "platform/host_effects.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/host_namespaces.h"
#include "platform/path_root.h"

// Out-of-class definitions of the constexpr static arrays, which the language requires before
// C++17 when they are odr-used.
constexpr char HostEffects::kClockOffsetPath[];
constexpr char HostEffects::kPowerStatePath[];

namespace {

// Writes `text` to `path` in one step (temporary file, then rename), so a
// reader never sees half a record.
bool ReplaceFile(const std::string& path, const std::string& text) {
  // The temporary sits beside the target, so the rename stays within one file system and replaces
  // the target at once.
  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = close(fd) == 0;
  // On any failure the temporary is removed and the previous record is left as it was.
  if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// One write with O_APPEND: concurrent recorders never interleave a line.
bool AppendLine(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The descriptor is closed even when the write failed; success needs both the write and the
  // close.
  return close(fd) == 0 && written;
}

#if defined(__x86_64__)
void ReportMissing(const char* effect) {
  std::fprintf(stderr, "host_effects: %s is not available in this build\n", effect);
}
#else
// sync flushes file system buffers before the command runs. Success means the shell command exited
// with status 0.
bool RunOnHost(const char* command) {
  sync();
  return std::system(command) == 0;
}
#endif

}  // namespace

bool HostEffects::SetWallClock(WallTime time) {
  if (PathRoot::IsSimulated()) {
    // Whole seconds against the host's current second, so the board's clock
    // reads at least the set time right afterwards.
    const long long offset = static_cast<long long>(std::chrono::system_clock::to_time_t(time)) -
                             static_cast<long long>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    // Example: setting 10:00:05 while the host reads 10:00:00 writes "5".
    return ReplaceFile(PathRoot::Resolve(kClockOffsetPath), std::to_string(offset) + "\n");
  }
#if defined(__x86_64__)
  ReportMissing("setting the clock");
  return false;
#else
  const auto since = time.time_since_epoch();
  struct timeval value;
  // Both fields come from the same duration. Example: 1.25 s after the epoch gives tv_sec 1 and
  // tv_usec 250000.
  value.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  value.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since).count() % 1000000);
  return settimeofday(&value, nullptr) == 0;
#endif
}

bool HostEffects::PowerOff() {
  if (PathRoot::IsSimulated()) return RecordPower("poweroff");
#if defined(__x86_64__)
  ReportMissing("power-off");
  return false;
#else
  return RunOnHost("poweroff");
#endif
}

bool HostEffects::Reboot() {
  if (PathRoot::IsSimulated()) return RecordPower("reboot");
#if defined(__x86_64__)
  ReportMissing("reboot");
  return false;
#else
  return RunOnHost("reboot");
#endif
}

bool HostEffects::RecordPower(const char* request) {
  return AppendLine(PathRoot::Resolve(kPowerStatePath), request);
}

long long HostEffects::ClockOffsetSeconds() {
  if (!PathRoot::IsSimulated()) return 0;
  std::ifstream in(PathRoot::Resolve(kClockOffsetPath));
  long long offset = 0;
  // A missing or unreadable record counts as no offset.
  if (!(in >> offset)) return 0;
  return offset;
}

HostEffects::WallTime HostEffects::BoardNow() {
  return std::chrono::system_clock::now() + std::chrono::seconds(ClockOffsetSeconds());
}

bool HostEffects::MayConfigureNetwork() {
  // An empty root means the box, where the network may always be configured.
  if (PathRoot::Root().empty()) return true;
  const auto host = HostNamespaces::Parse(std::getenv("KORA7_HOST_NS"));
  const auto current = HostNamespaces::Current();
  const auto hostNet = host.find("net");
  const auto currentNet = current.find("net");
  // Both net inode numbers must be known and must differ. A missing or malformed record leaves
  // `host` empty, which refuses.
  return hostNet != host.end() && currentNet != current.end() && hostNet->second != currentNet->second;
}
