// The command executor answers with a command's output lines only, not its
// exit status. A command whose success matters is sent with the status
// appended by the shell as one more output line, "exit:N", and the caller
// picks that line out of the answer (StatusCommand does both for a whole
// command).
#ifndef MAIN_KORA_SYSTEM_SHELL_EXIT_STATUS_H_
#define MAIN_KORA_SYSTEM_SHELL_EXIT_STATUS_H_

#include <string>

class ShellExitStatus {
 public:
  // What the status line starts with; its number follows.
  static constexpr char kPrefix[] = "exit:";

  // `command` followed by `; echo "exit:$?"`.
  static std::string Append(const std::string& command);
  // Whether `line` is the status line; its number in `code`, -1 when it
  // carries no plain number.
  static bool Read(const char* line, int* code);
};

#endif  // MAIN_KORA_SYSTEM_SHELL_EXIT_STATUS_H_
