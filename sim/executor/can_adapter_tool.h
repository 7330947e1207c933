// slcand on the simulated board: there is no serial CAN adapter and no
// can0 interface, so the tool makes the interface's bus folder under the
// root (<root>/.board/can/<interface>/, "mtu" 16: slcan carries classic
// frames only), on which the device's CAN socket and the simulated
// micro-controller meet (platform/can_socket).
#ifndef SIM_EXECUTOR_CAN_ADAPTER_TOOL_H_
#define SIM_EXECUTOR_CAN_ADAPTER_TOOL_H_

#include "sim/executor/simulated_tools.h"

// "slcand [options] <tty> <interface>": 0, or 1 without a usable interface
// name (the last argument; no '/', at most 15 characters).
int SlcandTool(const ToolCall& call);

#endif  // SIM_EXECUTOR_CAN_ADAPTER_TOOL_H_
