// The one log line of a neighbour entry whose subsystem is not built yet:
// said once (per flag), then the entry stays silent.
#ifndef MAIN_KORA_ABSENT_NEIGHBOUR_H_
#define MAIN_KORA_ABSENT_NEIGHBOUR_H_

#include <atomic>

#include "main/kora/base/device_debug.h"

inline void LogAbsentNeighbour(std::atomic<bool>& logged, const char* source, const char* what) {
  if (logged.exchange(true)) return;
  DeviceDebug::Print(DeviceDebug::Yellow, "[%s] %s: not built, nothing done%s\n", source, what, "");
}

#endif  // MAIN_KORA_ABSENT_NEIGHBOUR_H_
