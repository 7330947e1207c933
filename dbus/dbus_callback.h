// A D-Bus handler: every message carries one string, so every handler maps
// the request text to the reply text.
#ifndef DBUS_DBUS_CALLBACK_H_
#define DBUS_DBUS_CALLBACK_H_

#include <string>

using DBusCallback = std::string (*)(const std::string&);

#endif  // DBUS_DBUS_CALLBACK_H_
