// The algorithm client's timing for tests: a few quick connect attempts and
// none of the pauses the box waits for its algorithm process.
#ifndef TESTS_SUPPORT_FAST_IPC_TIMING_H_
#define TESTS_SUPPORT_FAST_IPC_TIMING_H_

#include <chrono>

#include "main/kora/algorithm/idsm_ipc.h"

inline IDsmIPC::Timing FastIpcTiming(int connectAttempts = 3,
                                     std::chrono::milliseconds connectInterval = std::chrono::milliseconds(10)) {
  IDsmIPC::Timing timing;
  timing.connectAttempts = connectAttempts;
  timing.connectInterval = connectInterval;
  timing.launchSettle = std::chrono::milliseconds(0);
  timing.destroyPause = std::chrono::milliseconds(0);
  timing.threadClearPause = std::chrono::milliseconds(0);
  return timing;
}

#endif  // TESTS_SUPPORT_FAST_IPC_TIMING_H_
