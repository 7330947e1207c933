/*
 * Builds the shell text that appends a command's exit status as an output line, and recognises
 * that line among a command's output lines.
 */
#include "main/kora/system/shell_exit_status.h"

#include <cstdlib>
#include <cstring>

constexpr char ShellExitStatus::kPrefix[];

namespace {
constexpr size_t kPrefixLength = sizeof(ShellExitStatus::kPrefix) - 1;
}  // namespace

std::string ShellExitStatus::Append(const std::string& command) {
  return command + "; echo \"" + kPrefix + "$?\"";
}

bool ShellExitStatus::Read(const char* line, int* code) {
  if (line == nullptr || std::strncmp(line, kPrefix, kPrefixLength) != 0) return false;
  const char* digits = line + kPrefixLength;
  char* end = nullptr;
  const long value = std::strtol(digits, &end, 10);
  // Example: "exit:2" gives 2, while "exit:" or "exit:300" is still the status line but gives -1.
  const bool plain = end != digits && *end == '\0' && value >= 0 && value <= 255;
  if (code != nullptr) *code = plain ? static_cast<int>(value) : -1;
  return true;
}
