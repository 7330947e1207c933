// The media library's log lines: "<function>:<line>: ..." through kora7's
// one log call, with the closing "%s" every log format carries.
#ifndef TERVIX_ZK_LOG_H_
#define TERVIX_ZK_LOG_H_

#include "main/kora/base/device_debug.h"

#define ZK_LOG(format, ...) \
  DeviceDebug::Print(DeviceDebug::White, "%s:%d: " format "%s\n", __func__, __LINE__, ##__VA_ARGS__, "")
#define ZK_ERROR(format, ...) \
  DeviceDebug::Print(DeviceDebug::Red, "%s:%d: " format "%s\n", __func__, __LINE__, ##__VA_ARGS__, "")

#endif  // TERVIX_ZK_LOG_H_
