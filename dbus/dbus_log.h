// Diagnostic lines of the D-Bus wrapper on the standard error stream:
// "%-30s:%04d | " (function name left-justified in 30 columns, a fixed line
// number in four digits) followed by the text.
#ifndef DBUS_DBUS_LOG_H_
#define DBUS_DBUS_LOG_H_

void DBusLog(const char* function, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

#endif  // DBUS_DBUS_LOG_H_
