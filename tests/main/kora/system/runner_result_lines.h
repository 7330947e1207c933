// The result lines a DeviceRunner kept of its last command, in order.
#ifndef TESTS_MAIN_KORA_RUNNER_RESULT_LINES_H_
#define TESTS_MAIN_KORA_RUNNER_RESULT_LINES_H_

#include <string>
#include <vector>

#include "main/kora/system/device_runner.h"

inline std::vector<std::string> ResultLines(const DeviceRunner& runner) {
  std::vector<std::string> lines;
  DeviceString line;
  for (int i = 0; runner.GetResultLine(i, line); ++i) lines.push_back(line);
  return lines;
}

#endif  // TESTS_MAIN_KORA_RUNNER_RESULT_LINES_H_
