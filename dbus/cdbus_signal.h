// CDBusSignal: a signal message.
#ifndef DBUS_CDBUS_SIGNAL_H_
#define DBUS_CDBUS_SIGNAL_H_

#include <string>

#include "dbus/cdbus_message.h"

class CDBusSignal : public CDBusMessage {
 public:
  // False (logged) when the names are not valid D-Bus names or no message
  // can be made.
  bool Init(const std::string& path, const std::string& interface, const std::string& name);
};

#endif  // DBUS_CDBUS_SIGNAL_H_
