// CDBusMethod: a method call message.
#ifndef DBUS_CDBUS_METHOD_H_
#define DBUS_CDBUS_METHOD_H_

#include <string>

#include "dbus/cdbus_message.h"

class CDBusMethod : public CDBusMessage {
 public:
  // False (logged) when the names are not valid D-Bus names or no message
  // can be made.
  bool Init(const std::string& destination, const std::string& path, const std::string& interface,
            const std::string& method);
};

#endif  // DBUS_CDBUS_METHOD_H_
