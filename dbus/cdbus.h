// CDBus: the facade of the D-Bus wrapper. Stateless: every operation goes to
// the process's CDBusConnection. Every message carries one string.
//
// A server (kora7): Init (retried until true), CListenMessageList::AddMsgType
// for every handler, then ReceiveMessage(name). A client without receive
// thread (vistra): Init, then SendMethodWithReply as needed.
#ifndef DBUS_CDBUS_H_
#define DBUS_CDBUS_H_

#include <string>

#include "dbus/dbus_callback.h"

class CDBus {
 public:
  static bool Init();
  static bool RequestName(const std::string& name);
  static bool SendSignal(const std::string& data, const std::string& path, const std::string& interface,
                         const std::string& name);
  // Blocking call: true with the reply's string; false for an error reply
  // (reply holds its text), a reply that is not a string, or while this
  // process's receive thread runs.
  static bool SendMethodWithReply(const std::string& data, std::string& reply, const std::string& destination,
                                  const std::string& path, const std::string& interface, const std::string& method);
  // Asynchronous call: the callback receives the reply's string on the
  // receive thread, or CDBusConnection::kNoResponse for an error reply.
  static bool SendMethod(const std::string& data, const std::string& destination, const std::string& path,
                         const std::string& interface, const std::string& method, DBusCallback callback);
  // Owns `name` (the result is not looked at) and starts the receive thread.
  static void ReceiveMessage(const std::string& name);
  static void StopReceiveMessage();
};

#endif  // DBUS_CDBUS_H_
