// The interlock component table: which components (cameras, the master
// unit, smartphone apps) an installation has, and their keep-alive counts.
// A component ID is 1000 x model type + suffix; a master's suffix is 255,
// IDs 4000-4999 are smartphone apps.
#ifndef INTERLOCK_COMMON_INTERLOCK_COMPONENT_H_
#define INTERLOCK_COMMON_INTERLOCK_COMPONENT_H_

#include <cstdint>

// The model type of a component: the thousands of its ID.
using _model_type = int;
// 1 master, any other value slave.
using _device_type = int;

namespace interlock {
constexpr _device_type kMasterDevice = 1;
constexpr uint32_t kMasterSuffix = 255;
constexpr int kAliveCountOnAdd = 3;
}  // namespace interlock

// One entry of the component table.
struct _componentTable {
  uint32_t id = 0;
  // IPv4 address in host order (first octet in the top byte).
  uint32_t ip = 0;
  uint8_t calib = 0;
  // Set when the component acknowledged the interlock-done message.
  uint8_t info_done = 0;
};

// One entry of the alive list, kept index for index with the table.
struct _componentAlive {
  uint32_t id = 0;
  uint32_t ip = 0;
  uint8_t calib = 0;
  uint8_t info_done = 0;
  int32_t alive = 0;
};

#endif  // INTERLOCK_COMMON_INTERLOCK_COMPONENT_H_
