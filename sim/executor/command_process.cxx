#include "sim/executor/command_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "sim/executor/line_splitter.h"
#include "sim/executor/simulated_tools.h"

namespace {

volatile sig_atomic_t g_runningGroup = 0;

int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Starts "sh" with `argv` and `envp`: in a process group of its own, with
// the default signal dispositions and none blocked, standard input from
// /dev/null, standard output and error into `output`, the tools' marks on
// kMarkFd and no other descriptor of the executor's, in `root`. Through
// posix_spawn (a vfork underneath): a fork would copy the page tables of
// this sanitizer-built process for every command, and then copy each page
// either side writes, most of the executor's processor time on a board run.
// The child's pid, or -1 (the shell did not start; errno says why).
pid_t StartShell(const std::string& root, int output, int marks, char* const argv[], char* const envp[]) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  // A dup2 onto itself (marks already on kMarkFd) still clears close-on-exec.
  bool ready = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF) == 0 &&
               posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
               posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
               posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO) == 0 &&
               posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO) == 0 &&
               posix_spawn_file_actions_adddup2(&actions, marks, CommandProcess::kMarkFd) == 0;
  // glibc ignores a close of a descriptor that is not open.
  for (int fd = STDERR_FILENO + 1; ready && fd < CommandProcess::kMarkFd; ++fd) {
    ready = posix_spawn_file_actions_addclose(&actions, fd) == 0;
  }
  ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, CommandProcess::kMarkFd + 1) == 0 &&
          posix_spawn_file_actions_addchdir_np(&actions, root.c_str()) == 0;
  pid_t pid = -1;
  if (ready) {
    const int error = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, envp);
    if (error != 0) {
      pid = -1;
      errno = error;
    }
  } else {
    errno = ENOMEM;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reads what `fd` holds now; false at its end (or an error).
bool ReadAvailable(int fd, const std::function<void(const char*, size_t)>& take) {
  char buffer[4096];
  const ssize_t length = read(fd, buffer, sizeof(buffer));
  if (length > 0) {
    take(buffer, static_cast<size_t>(length));
    return true;
  }
  return length < 0 && (errno == EINTR || errno == EAGAIN);
}

// Everything still buffered in `fd`, without waiting for writers that live
// on in the background.
void Drain(int fd, const std::function<void(const char*, size_t)>& take) {
  if (fd < 0) return;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  while (true) {
    const ssize_t length = read(fd, buffer, sizeof(buffer));
    if (length > 0) {
      take(buffer, static_cast<size_t>(length));
    } else if (!(length < 0 && errno == EINTR)) {
      break;
    }
  }
}

// A killed group's other members (background jobs of the shell) die when
// they next run, which on a busy machine is a while after the signal: the
// command has ended only once none is left (the next request may look).
void AwaitGroupEnd(pid_t group) {
  constexpr auto kBound = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

CommandProcess::CommandProcess(std::string root, std::chrono::milliseconds limit)
    : mRoot(std::move(root)), mLimit(limit) {}

void CommandProcess::KillRunning() {
  const pid_t group = g_runningGroup;
  if (group > 0) kill(-group, SIGKILL);
}

CommandResult CommandProcess::Run(const std::string& command, size_t maxLine, const LineHandler& onLine) {
  CommandResult result;
  int output[2];
  int marks[2];
  if (pipe2(output, O_CLOEXEC) != 0) return result;
  if (pipe2(marks, O_CLOEXEC) != 0) {
    close(output[0]);
    close(output[1]);
    return result;
  }
  std::vector<std::string> arguments = {"sh", "-c", command};
  std::vector<std::string> environment = {
      "PATH=" + mRoot + "/.board/bin",
      "HOME=" + mRoot,
      "KORA7_ROOT=" + mRoot,
      std::string(SimulatedTools::kMarkFdVariable) + "=" + std::to_string(kMarkFd),
      // A sanitizer build's simulated tool, started for every command (a
      // few dozen a board run), would spend half its start on the leak check
      // at its exit; the executor's own tests keep that check.
      "ASAN_OPTIONS=detect_leaks=0",
  };
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = StartShell(mRoot, output[1], marks[1], argv.data(), envp.data());
  close(output[1]);
  close(marks[1]);
  if (pid < 0) {
    close(output[0]);
    close(marks[0]);
    return result;
  }
  g_runningGroup = pid;
  result.started = true;

  LineSplitter splitter(maxLine);
  std::vector<std::string> lines;
  auto takeOutput = [&](const char* data, size_t length) {
    lines.clear();
    splitter.Feed(data, length, &lines);
    for (const std::string& line : lines) onLine(line);
  };
  auto takeMarks = [&](const char*, size_t) { result.simulated = true; };

  // The shell's end shows as its pidfd becoming readable; without pidfds
  // the loop looks every 20 ms.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd fds[3] = {{output[0], POLLIN, 0}, {marks[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + mLimit;
  int status = 0;
  bool exited = false;
  while (!exited) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      AwaitGroupEnd(pid);
      result.timedOut = true;
      break;
    }
    long long wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    wait = std::min<long long>(wait, pidfd >= 0 ? 1000 : 20);
    const int ready = poll(fds, 3, static_cast<int>(wait));
    if (ready < 0) continue;  // EINTR: look at the clock again
    if (fds[0].fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!ReadAvailable(fds[0].fd, takeOutput)) fds[0].fd = -1;
    }
    if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!ReadAvailable(fds[1].fd, takeMarks)) fds[1].fd = -1;
    }
    if (pidfd < 0 || (fds[2].revents & POLLIN) != 0) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      exited = done == pid || (done < 0 && errno == ECHILD);
    }
  }
  g_runningGroup = 0;
  Drain(output[0], takeOutput);
  Drain(marks[0], takeMarks);
  lines.clear();
  splitter.Finish(&lines);
  for (const std::string& line : lines) onLine(line);
  close(output[0]);
  close(marks[0]);
  if (pidfd >= 0) close(pidfd);
  result.status = ExitStatus(status);
  return result;
}
