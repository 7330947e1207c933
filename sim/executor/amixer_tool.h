// The simulated "amixer": the simple-control commands sset/set and sget/get
// and scontrols, answered in amixer's own layout. The simulated card knows
// the controls that were set (kept in <root>/.board/mixer); other commands
// answer nothing.
#ifndef SIM_EXECUTOR_AMIXER_TOOL_H_
#define SIM_EXECUTOR_AMIXER_TOOL_H_

#include "sim/executor/simulated_tools.h"

int AmixerTool(const ToolCall& call);

#endif  // SIM_EXECUTOR_AMIXER_TOOL_H_
