// What the simulated executor refuses to run: a command that names a path
// outside the board's root (as a word, or after '=' as in if=/dev/sda),
// except /dev/null, /dev/zero, /dev/urandom and the host's zone files under
// /usr/share/zoneinfo; a path with a ".." component; a path starting with
// "~"; and a path inside the root that leads out of it through a link (the
// program links under /kora7/bin, the tool links under /.board/bin), unless
// it leads to one of the files above or to a pseudo-terminal (the serial
// ports' stand-ins).
//
// Words are cut at blanks and at the shell's operators (; | & < > ( ) `),
// quotes and backslashes are dropped, so words inside quotes and command
// substitutions are judged too. The check errs on the side of refusing.
#ifndef SIM_EXECUTOR_COMMAND_POLICY_H_
#define SIM_EXECUTOR_COMMAND_POLICY_H_

#include <optional>
#include <string>
#include <vector>

class CommandPolicy {
 public:
  explicit CommandPolicy(const std::string& root);

  // The reason for refusing `command`, or nothing when it may run.
  std::optional<std::string> Refusal(const std::string& command) const;

  // The words of a command as the check sees them.
  static std::vector<std::string> Words(const std::string& command);

 private:
  std::optional<std::string> JudgePath(const std::string& path) const;
  bool InsideRoot(const std::string& path) const;
  bool LeavesRoot(const std::string& path) const;

  std::string mRoot;           // as given, without a trailing '/'
  std::string mCanonicalRoot;  // with links resolved
};

#endif  // SIM_EXECUTOR_COMMAND_POLICY_H_
