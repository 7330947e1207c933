// CDBusMethodReturn: the reply to a received method call.
#ifndef DBUS_CDBUS_METHOD_RETURN_H_
#define DBUS_CDBUS_METHOD_RETURN_H_

#include "dbus/cdbus_message.h"

class CDBusMethodReturn : public CDBusMessage {
 public:
  // False when `call` is empty or no message can be made.
  bool Init(const CDBusMessage& call);
};

#endif  // DBUS_CDBUS_METHOD_RETURN_H_
