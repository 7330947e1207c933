// The error form of the log call: "<source>:<function>:<line>: error: ...",
// bold red, with the closing "%s" of every log format filled by "".
#ifndef MAIN_KORA_ERROR_LINE_H_
#define MAIN_KORA_ERROR_LINE_H_

#include "main/kora/base/device_debug.h"

#define KORA_ERROR_LINE(source, format, ...)                                                             \
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,                        \
                     "%s:%s:%d: error: " format "%s\n", source, __func__, __LINE__, ##__VA_ARGS__, "")

#endif  // MAIN_KORA_ERROR_LINE_H_
