/*
 * Runs a test's program as a forked child, by default wrapped in enter-namespaces, with the test
 * root as KORA7_ROOT and its standard output and error merged into one file under .board. Start
 * builds the command and environment, then forks and execs. Reap records the exit status once, and
 * Wait, the waits that follow growing output, and Kill all rely on it. Output reads the file
 * incrementally into mOutputRead under a lock, so callers polling every 10–20 ms read only new
 * bytes. ProgramPid walks /proc children lists to reach the program inside the namespaces for
 * Signal.
 */
#include "tests/support/board_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "main/kora/base/unique_fd.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

// The first child of `pid`, as listed by the kernel.
pid_t FirstChild(pid_t pid) {
  // The children file lists the task's child PIDs separated by whitespace; only the first is read,
  // and 0 results when the file cannot be read or lists none.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  if (in >> child) return child;
  return 0;
}

// Numbers the output files of this test process, so two BoardProcess objects on one root write to
// separate files, e.g. process-1234-1.out and process-1234-2.out.
int g_outputCounter = 0;

}  // namespace

BoardProcess::BoardProcess(const TestRoot& root, bool namespaces) : mRoot(root), mNamespaces(namespaces) {
  mOutputPath = root.Path("/.board/process-" + std::to_string(getpid()) + "-" + std::to_string(++g_outputCounter) +
                          ".out");
}

BoardProcess::~BoardProcess() { Kill(); }

std::vector<std::string> BoardProcess::WithExecutor(const TestRoot& root, const std::vector<std::string>& argv) {
  // The script starts the executor ($1) in the background with its console appended to $2, shifts
  // both away, and execs the rest, so the program keeps the shell's PID; "sh" fills $0.
  std::vector<std::string> command = {"/bin/sh", "-c", "\"$1\" >>\"$2\" 2>&1 & shift 2; exec \"$@\"", "sh",
                                      root.Path("/.board/peers/kora7-executor"), root.Path("/.board/executor.out")};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

void BoardProcess::UseDiskAudio() {
  SetEnv("SDL_AUDIODRIVER", "disk");
  SetEnv("SDL_DISKAUDIOFILE", mRoot.Path("/.board/audio.raw"));
}

bool BoardProcess::StartDevice() {
  UseDiskAudio();
  return Start(WithExecutor(mRoot, {mRoot.Path("/kora7/bin/kora7")}));
}

bool BoardProcess::StartBoard() {
  if (mEnv.count("KORA7_BOARD_DURATION") == 0) {
    // The default power-off is four wait bounds in whole seconds: a 60 s bound gives "240".
    SetEnv("KORA7_BOARD_DURATION", std::to_string(4 * WaitBound() / std::chrono::seconds(1)));
  }
  return Start({TestPaths::Source("sim/board/run-board")});
}

bool BoardProcess::Start(const std::vector<std::string>& argv) {
  // Again once the earlier program ended (the same root started anew).
  if (argv.empty() || running()) return false;
  std::vector<std::string> command;
  if (mNamespaces) command.push_back(TestPaths::Source("sim/board/enter-namespaces"));
  command.insert(command.end(), argv.begin(), argv.end());

  std::vector<std::string> environment;
  // Inherited variables that are set here again are left out, so the value
  // set here is the one the program sees.
  auto overridden = [this](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    return name == "KORA7_ROOT" || mEnv.count(name) != 0;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) environment.emplace_back(*e);
  }
  // The inherited KORA7_ROOT was dropped by overridden, so the child sees only the test root.
  environment.push_back("KORA7_ROOT=" + mRoot.path());
  for (const auto& [name, value] : mEnv) environment.push_back(name + "=" + value);

  std::vector<char*> args;
  for (auto& a : command) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  // O_TRUNC makes each Start begin a fresh output file. The child's dup2 copies do not carry
  // O_CLOEXEC, so only the parent's descriptor is closed on exec.
  const int output = open(mOutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output < 0) return false;
  {
    std::lock_guard<std::mutex> lock(mOutputLock);
    // Cleared under the lock so that an Output call from another thread does not keep bytes of the
    // earlier file.
    mOutputRead.clear();
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(output);
    return false;
  }
  if (pid == 0) {
    // Dies with the test, whatever ends it; in namespaces that ends them.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process died before prctl took effect, no death signal would come; the child
    // sees a different parent and exits.
    if (getppid() != parent) _exit(127);
    // A process group of its own lets Kill reach the whole group through -mPid.
    setpgid(0, 0);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    // execve searches no PATH, so argv[0] must be a path; exit status 127 reports a failed exec.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(output);
  mPid = pid;
  mStatus.reset();
  return true;
}

bool BoardProcess::Reap(bool block) {
  if (mPid <= 0 || mStatus.has_value()) return true;
  int status = 0;
  const pid_t done = waitpid(mPid, &status, block ? 0 : WNOHANG);
  if (done != mPid) return false;
  // A death by signal is reported as 128 + n, e.g. 137 for SIGKILL (9).
  mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> BoardProcess::Wait(std::chrono::milliseconds bound) {
  if (!WaitUntil([this] { return Reap(false); }, bound, std::chrono::milliseconds(10))) return std::nullopt;
  return mStatus;
}

bool BoardProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds bound) const {
  return WaitUntil([&] { return Output().find(text) != std::string::npos; }, bound, std::chrono::milliseconds(20));
}

bool BoardProcess::FollowWhileItGrows(const std::function<bool(const std::string&)>& reached,
                                      std::chrono::milliseconds bound) {
  // seen is the output size at the last growth; each pass of the loop starts the bound anew, so
  // the bound counts from that growth.
  size_t seen = 0;
  for (;;) {
    const bool moved = WaitUntil(
        [&] {
          const std::string output = Output();
          return reached(output) || output.size() != seen || Reap(false);
        },
        bound, std::chrono::milliseconds(20));
    const std::string output = Output();
    if (reached(output)) return true;
    // False when the bound passed with no growth, or when the program ended without reaching the
    // condition.
    if (!moved || mStatus.has_value()) return false;
    seen = output.size();
  }
}

bool BoardProcess::WaitForOutputWhileItGrows(const std::string& text, std::chrono::milliseconds bound) {
  return FollowWhileItGrows([&](const std::string& output) { return output.find(text) != std::string::npos; },
                            bound);
}

std::optional<int> BoardProcess::WaitWhileItGrows(std::chrono::milliseconds bound) {
  FollowWhileItGrows([](const std::string&) { return false; }, bound);
  return mStatus;
}

pid_t BoardProcess::ProgramPid() const {
  if (mPid <= 0) return 0;
  if (!mNamespaces) return mPid;
  // unshare -> board-init (process 1 inside) -> the program.
  const pid_t init = FirstChild(mPid);
  return init > 0 ? FirstChild(init) : 0;
}

bool BoardProcess::Signal(int signal) {
  const pid_t program = ProgramPid();
  return program > 0 && kill(program, signal) == 0;
}

void BoardProcess::Kill() {
  // Reap(false) also returns true when the program was already reaped or has just ended, so
  // nothing is left to kill.
  if (mPid <= 0 || Reap(false)) return;
  // Killing the process group ends unshare; its child, process 1 of the
  // namespaces, dies with it and takes every process inside along.
  kill(-mPid, SIGKILL);
  // The direct kill also reaches the child if it has not yet made its own group; the blocking Reap
  // then collects it.
  kill(mPid, SIGKILL);
  Reap(true);
}

std::string BoardProcess::Output() const {
  std::lock_guard<std::mutex> lock(mOutputLock);
  UniqueFd file(open(mOutputPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::string();
  struct stat info;
  // A file shorter than the bytes already kept means a later Start truncated it, so reading starts
  // over.
  if (fstat(file.get(), &info) == 0 && static_cast<size_t>(info.st_size) < mOutputRead.size()) mOutputRead.clear();
  char chunk[16384];
  ssize_t count = 0;
  while ((count = pread(file.get(), chunk, sizeof(chunk), static_cast<off_t>(mOutputRead.size()))) > 0) {
    mOutputRead.append(chunk, static_cast<size_t>(count));
  }
  return mOutputRead;
}
