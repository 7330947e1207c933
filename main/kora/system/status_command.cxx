#include "main/kora/system/status_command.h"

#include <cerrno>
#include <cstdlib>

namespace {
constexpr char kStatusPrefix[] = "exit:";
constexpr size_t kStatusPrefixLength = sizeof(kStatusPrefix) - 1;
}  // namespace

std::string StatusCommand::Wrapped(const std::string& command) {
  // The braces keep a pipeline or a list in the command whole; tail keeps
  // the status line and the output just before it.
  return "{ { " + command + "; } 2>&1; echo \"" + kStatusPrefix + "$?\"; } | tail -n " +
         std::to_string(kMaxOutputLines + 1);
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
    if (result.status >= 0) result.lines.pop_back();
  }
  if (!result.ran) result.status = -1;
  return result;
}
