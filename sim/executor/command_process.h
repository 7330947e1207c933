// Runs one command for the executor: "/bin/sh -c TEXT" in the board's root
// with a clean environment (PATH=<root>/.board/bin, HOME=<root>,
// KORA7_ROOT), standard input from /dev/null, standard output and error
// into one pipe (so their lines keep their order), in a process group of
// its own. The command ends when its shell exits, not when its output
// closes: "... &" returns at once and the background job lives on. A
// command still running at the limit is killed with its process group.
#ifndef SIM_EXECUTOR_COMMAND_PROCESS_H_
#define SIM_EXECUTOR_COMMAND_PROCESS_H_

#include <chrono>
#include <functional>
#include <string>

struct CommandResult {
  bool started = false;
  int status = -1;  // exit status; 128 + n for a death by signal n
  bool timedOut = false;
  bool simulated = false;  // a simulated tool ran for it
};

class CommandProcess {
 public:
  using LineHandler = std::function<void(const std::string& line)>;
  // The descriptor on which simulated tools mark the request.
  static constexpr int kMarkFd = 9;

  CommandProcess(std::string root, std::chrono::milliseconds limit);

  // Runs `command`; every output line (without its line end, cut at `maxLine`
  // bytes) goes to `onLine` as it arrives.
  CommandResult Run(const std::string& command, size_t maxLine, const LineHandler& onLine);

  // For a signal handler: kills the process group of the command running
  // now, if any (async-signal-safe).
  static void KillRunning();

 private:
  std::string mRoot;
  std::chrono::milliseconds mLimit;
};

#endif  // SIM_EXECUTOR_COMMAND_PROCESS_H_
