// <root>/.board/bin, the only folder on the PATH of the commands the
// executor runs: links to an allow-list of harmless host tools, and for
// every simulated tool a link to the executor itself (so the tools also
// work inside pipelines, "if [ ... ]" and command substitutions). Any other
// program name is "not found". Built by the executor when it starts.
#ifndef SIM_EXECUTOR_BOARD_BIN_H_
#define SIM_EXECUTOR_BOARD_BIN_H_

#include <string>
#include <vector>

class BoardBin {
 public:
  static constexpr char kFolder[] = "/.board/bin";

  // The host tools that commands may run for real.
  static const std::vector<std::string>& AllowList();
  // Lays out the folder under `root`; `executable` is the executor's own
  // path. False with the reason in `why`.
  static bool Build(const std::string& root, const std::string& executable, std::string* why);
};

#endif  // SIM_EXECUTOR_BOARD_BIN_H_
