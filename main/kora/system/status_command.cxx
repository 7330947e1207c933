#include "main/kora/system/status_command.h"

#include <cerrno>
#include <cstdlib>

namespace {
constexpr char kStatusPrefix[] = "exit:";
constexpr size_t kStatusPrefixLength = sizeof(kStatusPrefix) - 1;
}  // namespace

std::string StatusCommand::Wrapped(const std::string& command) {
  // A subshell, so an "exit" in the command ends only the command; the
  // status goes on a line of its own after a line end (which completes a
  // last output line that lacked one); tail keeps it and the output just
  // before it.
  return "{ ( " + command + " ) 2>&1; printf '\\n" + kStatusPrefix + "%d\\n' $?; } | tail -n " +
         std::to_string(DeviceRunner::kMaxLines);
}

int StatusCommand::ParseStatus(const std::string& line) {
  if (line.compare(0, kStatusPrefixLength, kStatusPrefix) != 0) return -1;
  const char* digits = line.c_str() + kStatusPrefixLength;
  if (*digits < '0' || *digits > '9') return -1;
  errno = 0;
  char* end = nullptr;
  const long status = std::strtol(digits, &end, 10);
  if (errno != 0 || *end != '\0' || status > 255) return -1;
  return static_cast<int>(status);
}

StatusCommand::Result StatusCommand::Run(const std::string& command, std::chrono::milliseconds timeout) {
  Result result;
  DeviceRunner runner;
  runner.SetTimeout(timeout);
  result.ran = runner.RunCommand(Wrapped(command).c_str()) == 0;
  DeviceString line;
  for (int i = 0; runner.GetResultLine(i, line); ++i) result.lines.emplace_back(line.c_str());
  if (!result.lines.empty()) {
    result.status = ParseStatus(result.lines.back());
    if (result.status >= 0) {
      result.lines.pop_back();
      // The line end put before the status: an empty line when the output
      // ended with its own.
      if (!result.lines.empty() && result.lines.back().empty()) result.lines.pop_back();
    }
  }
  if (!result.ran) result.status = -1;
  return result;
}
