/*
 * Builds the board's command folder out of symbolic links. Each allow-listed name found executable
 * in one of four host folders links to that host program, and each simulated tool's name links to
 * the executor's own binary. Build creates the folder, replaces any existing entry of the same
 * name, and stops at the first link that fails, with the reason in why.
 */
#include "sim/executor/board_bin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "sim/executor/simulated_tools.h"

// Out-of-class definition of the constexpr member, needed before C++17 when the member is
// odr-used.
constexpr char BoardBin::kFolder[];

namespace {

// Searched in this order, and the first executable match wins.
constexpr const char* kHostFolders[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

std::string FindOnHost(const std::string& name) {
  for (const char* folder : kHostFolders) {
    const std::string path = std::string(folder) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

bool Link(const std::string& target, const std::string& link, std::string* why) {
  // Removing the entry first lets a rebuild replace a link left from an earlier run; a failed
  // unlink is not checked here.
  unlink(link.c_str());
  if (symlink(target.c_str(), link.c_str()) == 0) return true;
  *why = "cannot link " + link + ": " + std::strerror(errno);
  return false;
}

}  // namespace

// Built on the first call and returned by reference afterwards.
const std::vector<std::string>& BoardBin::AllowList() {
  static const std::vector<std::string> names = {
      // shell and file tools
      "sh", "[", "test", "true", "false", "echo", "printf", "cat", "ls", "cp", "mv", "rm", "mkdir", "rmdir",
      "touch", "ln", "chmod", "stat", "readlink", "realpath", "basename", "dirname", "mktemp", "find", "du", "df",
      "dd", "sync", "sleep", "timeout",
      // text tools
      "head", "tail", "wc", "grep", "sed", "awk", "cut", "tr", "sort", "uniq", "tee", "xargs", "expr", "seq",
      "od", "cmp", "diff", "md5sum", "sha256sum", "cksum",
      // processes (the board's own PID namespace)
      "pidof", "ps", "pgrep", "kill", "killall",
      // archives and keys
      "unzip", "openssl",
      // the network of the board's own namespace (ifconfig: simulated_tools)
      "route", "brctl", "iptables",
      // media: the recordings' snapshots, extractions and durations
      "ffmpeg", "ffprobe",
  };
  return names;
}

bool BoardBin::Build(const std::string& root, const std::string& executable, std::string* why) {
  const std::string folder = root + kFolder;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    *why = "cannot create " + folder + ": " + error.message();
    return false;
  }
  for (const std::string& name : AllowList()) {
    const std::string host = FindOnHost(name);
    if (host.empty()) continue;  // not installed: "not found" on the board too
    if (!Link(host, folder + "/" + name, why)) return false;
  }
  // Simulated tools are linked after the host tools, and Link unlinks first, so a simulated tool
  // named like an allowed host tool replaces that tool's link.
  for (const SimulatedTool& tool : SimulatedTools::Table()) {
    if (!Link(executable, folder + "/" + tool.name, why)) return false;
  }
  return true;
}
