// The network tools of the simulated board that act for real, but only
// inside the board's own network namespace (the executor serves nowhere
// else):
// - "udhcpc": the host's busybox client with the board's lease script
//   (<root>/.board/udhcpc.script, laid out by sim/board/layout-root) in
//   place of any script named: the lease goes onto the interface and the
//   default route of the namespace, nothing is written to the host's /etc,
//   and the script prints "adding dns <server>" as the box's does.
// - "sysctl": run for real for the network's keys ("net.", which every
//   namespace has its own of); any other key is only recorded.
// - "ifconfig": run for real, but on a CAN interface of the serial adapter
//   (made by the simulated slcand, no interface in the namespace) it does
//   what the box's does there (can_adapter_tool.h).
#ifndef SIM_EXECUTOR_NETWORK_TOOLS_H_
#define SIM_EXECUTOR_NETWORK_TOOLS_H_

#include "sim/executor/simulated_tools.h"

int UdhcpcTool(const ToolCall& call);
int SysctlTool(const ToolCall& call);
int IfconfigTool(const ToolCall& call);

#endif  // SIM_EXECUTOR_NETWORK_TOOLS_H_
