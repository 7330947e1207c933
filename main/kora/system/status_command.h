// StatusCommand: runs one shell command through the command runner and
// tells how it ended. Standard error joins the output and the shell appends
// the command's exit status as the last line "exit:N"; the output ahead of
// it is cut to its last lines, so a talkative tool never pushes the status
// past the runner's line limit.
//
// The command text is run as it stands: every value in it must already be
// shell-quoted (ShellQuote).
#ifndef MAIN_KORA_STATUS_COMMAND_H_
#define MAIN_KORA_STATUS_COMMAND_H_

#include <chrono>
#include <string>
#include <vector>

#include "main/kora/system/device_runner.h"

class StatusCommand {
 public:
  struct Result {
    bool ran = false;                // the runner had its answer within the time-out
    int status = -1;                 // the exit status; -1 when none came
    std::vector<std::string> lines;  // what the command printed, the status line left out

    bool ok() const { return ran && status == 0; }
  };

  // Output lines kept at least ahead of the status line.
  static constexpr int kMaxOutputLines = DeviceRunner::kMaxLines - 2;

  static Result Run(const std::string& command, std::chrono::milliseconds timeout = DeviceRunner::kDefaultTimeout);

  // The text sent to the runner for `command`.
  static std::string Wrapped(const std::string& command);
};

#endif  // MAIN_KORA_STATUS_COMMAND_H_
