/*
 * Builds the reply to a received call, addressed back to its sender and serial.
 */
#include "dbus/cdbus_method_return.h"

#include <dbus/dbus.h>

bool CDBusMethodReturn::Init(const CDBusMessage& call) {
  Reset(call.Empty() ? nullptr : dbus_message_new_method_return(call.GetMessage()));
  return !Empty();
}
