/*
 * Finds a host program in a fixed list of system folders and runs it as a child process. The
 * child's standard output and error share one pipe, which is read to its end before the child is
 * waited for. How the child ended then becomes a shell-style status: its exit code, 128 plus the
 * signal number, or 126 and 127 for failures.
 */
#include "sim/executor/host_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {
// The first folder holding an executable of that name wins, so sbin copies come before bin ones.
constexpr const char* kHostFolders[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
}  // namespace

std::string HostProgram::Find(const std::string& name) {
  for (const char* folder : kHostFolders) {
    const std::string path = std::string(folder) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

int HostProgram::Run(const std::string& name, const std::vector<std::string>& args, std::string* output) {
  output->clear();
  const std::string path = Find(name);
  if (path.empty()) {
    *output = name + ": not installed on this machine (scripts/setup installs it)\n";
    return 127;
  }
  std::vector<std::string> words = {path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into `words`, which stays untouched and alive until execv.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // The pipe ends are close-on-exec, but dup2 clears that flag on its copies, so the program keeps
  // only its standard output and error.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return 126;
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return 126;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(pipeFds[1], STDOUT_FILENO) < 0 ||
        dup2(pipeFds[1], STDERR_FILENO) < 0) {
      _exit(126);
    }
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its write end so that read sees end of file once the child's copies close.
  close(pipeFds[1]);
  char buffer[4096];
  // The loop retries reads that a signal interrupted; any other error or end of file stops it with
  // what was gathered.
  while (true) {
    const ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
    if (got > 0) {
      output->append(buffer, static_cast<size_t>(got));
    } else if (!(got < 0 && errno == EINTR)) {
      break;
    }
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 126;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // 126 also covers failures of pipe, fork, waitpid or the child's redirections; 127 covers an
  // execv that fails.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 126;
}
