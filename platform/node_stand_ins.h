// The stand-ins of the simulated board, by device path: the table the node
// dispatch starts with.
#ifndef PLATFORM_NODE_STAND_INS_H_
#define PLATFORM_NODE_STAND_INS_H_

#include <map>
#include <string>

#include "platform/device_nodes.h"

std::map<std::string, DeviceNodes::Factory> BuiltInStandIns();

#endif  // PLATFORM_NODE_STAND_INS_H_
