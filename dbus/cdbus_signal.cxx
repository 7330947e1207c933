/*
 * Builds a signal message once libdbus's validators accept the path, interface and member.
 */
#include "dbus/cdbus_signal.h"

#include <dbus/dbus.h>

#include "dbus/dbus_log.h"

namespace {
constexpr int kLineMessageNull = 136;
}  // namespace

bool CDBusSignal::Init(const std::string& path, const std::string& interface, const std::string& name) {
  DBusMessage* message = nullptr;
  // libdbus aborts on invalid names: check them first.
  if (dbus_validate_path(path.c_str(), nullptr) && dbus_validate_interface(interface.c_str(), nullptr) &&
      dbus_validate_member(name.c_str(), nullptr)) {
    message = dbus_message_new_signal(path.c_str(), interface.c_str(), name.c_str());
  }
  // On failure the object is left empty, and any message from an earlier Init is released.
  Reset(message);
  if (message == nullptr) {
    DBusLog("Init", kLineMessageNull, "DBUS Message Null\n\n");
    return false;
  }
  return true;
}
