/*
 * Reads process figures from /proc (peak resident memory, processor seconds of a whole process or
 * of its threads with one name), picks percentiles, runs child programs to their end with their
 * resource use, and builds the shared encoder settings, option parsing and ffmpeg-made test
 * pictures. RunChild waits without blocking and samples the child's peak memory every 10 ms, while
 * RunChildToEnd blocks in wait4. Both spawn through PATH. TestPictures first runs ffmpeg through
 * RunChild to write the raw file, then maps it; if any step fails, mData stays null and ok()
 * reports false.
 */
#include "bench/bench_measure.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

// Passed to posix_spawnp so each child inherits this process's environment.
extern char** environ;

namespace bench {

long PeakResidentKiB(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmHWM:" is 6 characters; atol skips the padding and stops at " kB", so "VmHWM:   5120 kB"
    // gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

namespace {

// The user and system clock ticks of one /proc stat file (fields 14 and 15,
// counted after the command name, which may hold spaces).
double StatTicks(const std::string& statPath) {
  std::ifstream file(statPath);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The last ')' ends the command name, so spaces or parentheses inside the name cannot shift the
  // fields; the text after ") " begins at field 3.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Counting starts at 3 to match; only fields 14 and 15 (user and system time, in clock ticks)
  // are summed.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14 || n == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks;
}

}  // namespace

double ProcessorSeconds(pid_t pid, const std::string& thread) {
  const std::string base = "/proc/" + std::to_string(pid);
  double ticks = 0;
  if (thread.empty()) {
    ticks = StatTicks(base + "/stat");
  } else {
    std::error_code error;
    // The error_code overload yields no entries for a process that is gone instead of throwing;
    // threads sharing the name add up.
    for (const auto& task : std::filesystem::directory_iterator(base + "/task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == thread) ticks += StatTicks((task.path() / "stat").string());
    }
  }
  // Ticks to seconds: at 100 ticks a second, 250 ticks give 2.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The index is fraction times count, truncated, then clamped to the last: 0.99 of 50 values
  // gives 49, and 1.0 gives 50, clamped to 49.
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

namespace {

// Starts args[0] (looked up in PATH) with the rest as arguments; -1 when it
// cannot be started.
pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // An empty args list leaves argv with only its null and is refused here.
  if (argv.size() < 2 || posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

ChildRun RunChild(std::vector<std::string> args) {
  ChildRun run;
  const pid_t pid = Spawn(std::move(args));
  if (pid < 0) return run;
  int status = 0;
  for (;;) {
    run.peakKiB = std::max(run.peakKiB, PeakResidentKiB(std::to_string(pid)));
    // With WNOHANG, 0 means the child still runs; a negative result returns with ok still false.
    const pid_t ended = wait4(pid, &status, WNOHANG, &run.usage);
    if (ended == pid) break;
    if (ended < 0) return run;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only a normal exit with status 0 counts; a child ended by a signal is not ok.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

ChildRun RunChildToEnd(std::vector<std::string> args) {
  ChildRun run;
  const pid_t pid = Spawn(std::move(args));
  if (pid < 0) return run;
  int status = 0;
  if (wait4(pid, &status, 0, &run.usage) != pid) return run;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

VencH264Param RecordingEncoderParam(uint32_t bitRate) {
  VencH264Param record{};
  record.sProfileLevel = {77, 31};
  record.bEntropyCodingCABAC = 1;
  record.sQPrange = {45, 10};
  record.nFramerate = 30;
  record.nBitrate = static_cast<int>(bitRate);
  record.nMaxKeyInterval = 30;
  return record;
}

bool ParseRoundsAndSeconds(int argc, char** argv, const char* program, int* rounds, int* seconds) {
  for (int i = 1; i < argc; ++i) {
    // A flag given last, with no value after it, falls through to the usage message.
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      *rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      *seconds = std::max(2, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--seconds S]\n", program);
      return false;
    }
  }
  return true;
}

TestPictures::TestPictures(const std::string& path, uint32_t width, uint32_t height, int rate, int count)
    : mPath(path), mBytes(static_cast<size_t>(width) * height * 3 / 2), mCount(count > 0 ? count : 1) {
  const ChildRun made = RunChild({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                      ":rate=" + std::to_string(rate),
                                  "-frames:v", std::to_string(mCount), "-pix_fmt", "nv12", "-f", "rawvideo", path});
  if (!made.ok) {
    std::fprintf(stderr, "ffmpeg could not make the test pictures %s\n", path.c_str());
    return;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // MAP_POPULATE reads the whole file in when it is mapped, so the pictures are resident before
  // any timing; the mapping stays valid after the descriptor is closed.
  void* map = mmap(nullptr, mBytes * mCount, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  if (map != MAP_FAILED) mData = static_cast<uint8_t*>(map);
}

TestPictures::~TestPictures() {
  if (mData != nullptr) munmap(mData, mBytes * mCount);
}

}  // namespace bench
