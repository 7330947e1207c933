#include "main/kora/system/status_command.h"

#include "main/kora/system/shell_exit_status.h"

std::string StatusCommand::Wrapped(const std::string& command) {
  // A subshell, so an "exit" in the command ends only the command; the
  // status goes on a line of its own after a line end (which completes a
  // last output line that lacked one); tail keeps it and the output just
  // before it.
  return "{ ( " + command + " ) 2>&1; printf '\\n" + std::string(ShellExitStatus::kPrefix) +
         "%d\\n' $?; } | tail -n " + std::to_string(DeviceRunner::kMaxLines);
}

StatusCommand::Result StatusCommand::Run(const std::string& command, std::chrono::milliseconds timeout) {
  Result result;
  DeviceRunner runner;
  runner.SetTimeout(timeout);
  result.ran = runner.RunCommand(Wrapped(command).c_str()) == 0;
  DeviceString line;
  for (int i = 0; runner.GetResultLine(i, line); ++i) result.lines.emplace_back(line.c_str());
  if (!result.lines.empty()) {
    int status = -1;
    if (ShellExitStatus::Read(result.lines.back().c_str(), &status) && status >= 0) {
      result.status = status;
      result.lines.pop_back();
      // The line end put before the status: an empty line when the output
      // ended with its own.
      if (!result.lines.empty() && result.lines.back().empty()) result.lines.pop_back();
    }
  }
  if (!result.ran) result.status = -1;
  return result;
}
