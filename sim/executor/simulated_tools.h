// The platform tools the simulated board plays instead of running: one table
// of names and handlers. Each tool is a link in <root>/.board/bin to the
// executor itself, which becomes the tool when called by that name. Every
// call is recorded in the executor log; a tool without a handler answers
// nothing and exits 0. Later work adds the real answers of its tools here.
#ifndef SIM_EXECUTOR_SIMULATED_TOOLS_H_
#define SIM_EXECUTOR_SIMULATED_TOOLS_H_

#include <string>
#include <vector>

struct ToolCall {
  std::string name;
  std::vector<std::string> args;  // without the program name
  std::string root;
};

using ToolHandler = int (*)(const ToolCall& call);

struct SimulatedTool {
  const char* name;
  ToolHandler handler;  // null: nothing, exit 0
};

class SimulatedTools {
 public:
  // The environment variable naming the descriptor on which a tool marks
  // the executor's current request as simulated.
  static constexpr char kMarkFdVariable[] = "KORA7_EXECUTOR_TOOL_FD";

  static const std::vector<SimulatedTool>& Table();
  static const SimulatedTool* Find(const std::string& name);
  // Plays tool `name` (argv as the program got it). The exit status.
  static int Run(const std::string& name, int argc, char** argv);
};

#endif  // SIM_EXECUTOR_SIMULATED_TOOLS_H_
