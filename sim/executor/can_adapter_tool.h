// slcand on the simulated board: there is no serial CAN adapter and no
// can0 interface, so the tool makes the interface's bus folder under the
// root (<root>/.board/can/<interface>/, "mtu" 16: slcan carries classic
// frames only), on which the device's CAN socket and the simulated
// micro-controller meet (platform/can_socket).
#ifndef SIM_EXECUTOR_CAN_ADAPTER_TOOL_H_
#define SIM_EXECUTOR_CAN_ADAPTER_TOOL_H_

#include <string>

#include "sim/executor/simulated_tools.h"

// "slcand [options] <tty> <interface>": 0, or 1 without a usable interface
// name (the last argument; no '/', at most 15 characters).
int SlcandTool(const ToolCall& call);

// Whether `interface` is a CAN interface that slcand made on the board (its
// bus folder exists).
bool IsCanAdapterInterface(const std::string& root, const std::string& interface);

// "ifconfig <interface> [up|down]" on such an interface, as the box's
// ifconfig does on slcan's: "up" and "down" set the interface's state (the
// bus folder's "operstate", as the kernel's sysfs file reads); without a
// word the interface is shown. 0, or 1 for any other word.
int CanInterfaceIfconfig(const ToolCall& call, const std::string& interface);

#endif  // SIM_EXECUTOR_CAN_ADAPTER_TOOL_H_
