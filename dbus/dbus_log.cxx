#include "dbus/dbus_log.h"

#include <cstdarg>
#include <cstdio>

void DBusLog(const char* function, int line, const char* format, ...) {
  // One write per line, so lines of several threads do not interleave.
  char text[1024];
  int length = std::snprintf(text, sizeof(text), "%-30s:%04d | ", function, line);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof(text)) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + length, sizeof(text) - static_cast<size_t>(length), format, args);
    va_end(args);
  }
  std::fputs(text, stderr);
}
