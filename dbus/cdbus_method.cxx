/*
 * Builds a method-call message, but only after libdbus's validators accept the destination, path,
 * interface and member.
 */
#include "dbus/cdbus_method.h"

#include <dbus/dbus.h>

#include "dbus/dbus_log.h"

namespace {
constexpr int kLineMessageNull = 163;
}  // namespace

bool CDBusMethod::Init(const std::string& destination, const std::string& path, const std::string& interface,
                       const std::string& method) {
  DBusMessage* message = nullptr;
  // libdbus aborts on invalid names: check them first.
  if (dbus_validate_bus_name(destination.c_str(), nullptr) && dbus_validate_path(path.c_str(), nullptr) &&
      dbus_validate_interface(interface.c_str(), nullptr) && dbus_validate_member(method.c_str(), nullptr)) {
    message = dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(), method.c_str());
  }
  // Reset runs on failure too, so a failed Init releases any message from an earlier call and
  // leaves the object empty.
  Reset(message);
  if (message == nullptr) {
    DBusLog("Init", kLineMessageNull, "DBUS Message Null!\n\n");
    return false;
  }
  return true;
}
