/*
 * Plays the system-update tools on the simulated board. fwupdate copies an image into the board's
 * firmware folder, and mntdsm writes the next boot side into the root's boot record. blkid and
 * e2fsck pass their arguments to the host's programs through HostProgram::Run, but only after
 * every file they name has passed BoardFile::IsRegularInside. Each handler parses its ToolCall
 * arguments, prints the tool's answer on standard output and returns the exit status the executor
 * passes on. Usage errors return before anything under the root is touched, and the handlers share
 * no state.
 */
#include "sim/executor/update_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "sim/executor/board_file.h"
#include "sim/executor/host_program.h"

namespace {

namespace fs = std::filesystem;

// Both paths are appended to the root text, so each starts with a slash: a root of "/tmp/b" gives
// "/tmp/b/.board/firmware".
constexpr char kFirmwareFolder[] = "/.board/firmware";
constexpr char kBootRecord[] = "/dev/mtd0";
// fwupdate's write targets: micro-controller, boot loader, kernel, root file
// system, application, combined image.
constexpr char kTargets[] = "mukrat";
// The e2fsck options taken (none names a file).
constexpr char kE2fsckFlags[] = "nypafv";
// e2fsck's and blkid's exit statuses for a usage error.
constexpr int kE2fsckUsage = 8;
constexpr int kBlkidNothing = 2;

// Writes the host program's captured output byte for byte and flushes it before the handler
// returns its status.
void PrintOutput(const std::string& output) {
  std::fwrite(output.data(), 1, output.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int FwupdateTool(const ToolCall& call) {
  bool write = false;
  char target = '\0';
  std::string image;
  // Arguments may come in any order, and -i takes the next argument as the image. Only one target
  // letter is accepted, so "-k -r" fails at -r as an unknown argument with status 2.
  for (size_t i = 0; i < call.args.size(); ++i) {
    const std::string& arg = call.args[i];
    if (arg == "-w") {
      write = true;
    } else if (arg == "-i" && i + 1 < call.args.size()) {
      image = call.args[++i];
    } else if (arg.size() == 2 && arg[0] == '-' && std::strchr(kTargets, arg[1]) != nullptr && target == '\0') {
      target = arg[1];
    } else {
      std::printf("fwupdate: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  // A write flag, a target letter and a non-empty image path are all required. Missing any of them
  // gives the usage line and status 2 before the image is looked at.
  if (!write || target == '\0' || image.empty()) {
    std::printf("usage: fwupdate -w -m|-u|-k|-r|-a|-t -i IMAGE\n");
    return 2;
  }
  if (!BoardFile::IsRegularInside(call.root, image)) {
    std::printf("fwupdate: %s: No such file\n", image.c_str());
    return 1;
  }
  // The image is saved under its target letter, so "-k -i /x" writes <root>/.board/firmware/k.img
  // and overwrites what an earlier write of the same target left.
  const fs::path folder = call.root + kFirmwareFolder;
  const fs::path written = folder / (std::string(1, target) + ".img");
  std::error_code error;
  fs::create_directories(folder, error);
  // A failed create_directories leaves `error` set and skips the copy, and a failed copy sets it
  // too. Either way the message is printed with status 1.
  if (error || !fs::copy_file(image, written, fs::copy_options::overwrite_existing, error)) {
    std::printf("fwupdate: cannot write %s: %s\n", written.c_str(), error.message().c_str());
    return 1;
  }
  std::printf("fwupdate: %s: %ju bytes written (-%c)\n", image.c_str(),
              static_cast<uintmax_t>(fs::file_size(written, error)), target);
  return 0;
}

// Accepts exactly "--set MASTER" or "--set SLAVE". Anything else, extra arguments included, gives
// the usage line and status 1.
int MntdsmTool(const ToolCall& call) {
  if (call.args.size() != 2 || call.args[0] != "--set" || (call.args[1] != "MASTER" && call.args[1] != "SLAVE")) {
    std::printf("usage: mntdsm --set MASTER|SLAVE\n");
    return 1;
  }
  const std::string& side = call.args[1];
  const std::string record = call.root + kBootRecord;
  // The record is opened without O_CREAT, so it must already exist under the root. The side is
  // written with its terminating zero, 7 bytes for "MASTER", and a short write counts as a
  // failure.
  const int fd = open(record.c_str(), O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && pwrite(fd, side.c_str(), side.size() + 1, 0) == static_cast<ssize_t>(side.size() + 1);
  if (fd >= 0) close(fd);
  if (!written) {
    std::printf("mntdsm: cannot write %s: %s\n", record.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("mntdsm: next boot from %s\n", side.c_str());
  return 0;
}

int BlkidTool(const ToolCall& call) {
  // The host blkid always gets "-c /dev/null" first, so it uses no cache file. That is why the
  // caller's own -c or -C ends the call with status 2.
  std::vector<std::string> args = {"-c", "/dev/null"};
  bool anyFile = false;
  for (const std::string& arg : call.args) {
    if (!arg.empty() && arg[0] == '-') {
      // Options that name files (the cache) are the tool's own here.
      if (arg == "-c" || arg == "-C") return kBlkidNothing;
      args.push_back(arg);
      continue;
    }
    // Every non-option argument must be a regular file inside the root. One that is not ends the
    // whole call with status 2, and nothing runs.
    if (!BoardFile::IsRegularInside(call.root, arg)) return kBlkidNothing;
    args.push_back(arg);
    anyFile = true;
  }
  // A call made only of options runs nothing and also returns 2.
  if (!anyFile) return kBlkidNothing;
  std::string output;
  const int status = HostProgram::Run("blkid", args, &output);
  PrintOutput(output);
  return status;
}

int E2fsckTool(const ToolCall& call) {
  std::vector<std::string> args;
  std::string device;
  for (const std::string& arg : call.args) {
    // An option word may bundle letters, as in "-fy", and every letter after the dash must be in
    // kE2fsckFlags, so "-fz" fails with status 8. A lone "-" is taken as the device.
    if (arg.size() > 1 && arg[0] == '-') {
      if (arg.find_first_not_of(kE2fsckFlags, 1) != std::string::npos) {
        std::printf("e2fsck: option %s is not played on the board\n", arg.c_str());
        return kE2fsckUsage;
      }
      args.push_back(arg);
    } else if (device.empty()) {
      device = arg;
    } else {
      std::printf("e2fsck: one device only\n");
      return kE2fsckUsage;
    }
  }
  // The device must be a regular file inside the root and goes last, after the collected options.
  // e2fsck's own exit status is returned unchanged.
  if (!BoardFile::IsRegularInside(call.root, device)) {
    std::printf("e2fsck: %s: not a file of the board\n", device.c_str());
    return kE2fsckUsage;
  }
  args.push_back(device);
  std::string output;
  const int status = HostProgram::Run("e2fsck", args, &output);
  PrintOutput(output);
  return status;
}
