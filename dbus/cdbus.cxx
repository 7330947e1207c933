/*
 * Forwards each facade call to the process's single CDBusConnection, building any outgoing message
 * on the stack first. A send builds a CDBusSignal or CDBusMethod, appends its one string argument
 * and hands it to the connection. A failure in building or appending returns false before anything
 * reaches the bus. The message object is released when the function returns, after the connection
 * has queued it or received its answer.
 */
#include "dbus/cdbus.h"

#include "dbus/cdbus_connection.h"
#include "dbus/cdbus_method.h"
#include "dbus/cdbus_signal.h"

bool CDBus::Init() { return CDBusConnection::Instance().Init(); }

bool CDBus::RequestName(const std::string& name) { return CDBusConnection::Instance().RequestName(name); }

bool CDBus::SendSignal(const std::string& data, const std::string& path, const std::string& interface,
                       const std::string& name) {
  CDBusSignal signal;
  if (!signal.Init(path, interface, name) || !signal.AppendData(data)) return false;
  // A signal gets no reply, so no callback is registered for it.
  return CDBusConnection::Instance().SendMessage(&signal, nullptr);
}

bool CDBus::SendMethodWithReply(const std::string& data, std::string& reply, const std::string& destination,
                                const std::string& path, const std::string& interface, const std::string& method) {
  CDBusMethod call;
  if (!call.Init(destination, path, interface, method) || !call.AppendData(data)) return false;
  return CDBusConnection::Instance().SendMethodWithReply(call, reply);
}

bool CDBus::SendMethod(const std::string& data, const std::string& destination, const std::string& path,
                       const std::string& interface, const std::string& method, DBusCallback callback) {
  CDBusMethod call;
  if (!call.Init(destination, path, interface, method) || !call.AppendData(data)) return false;
  // The callback is stored under the call's serial and runs only when the receive thread pops the
  // matching reply.
  return CDBusConnection::Instance().SendMessage(&call, callback);
}

void CDBus::ReceiveMessage(const std::string& name) {
  // The result is not checked, so the receive thread starts whether or not the name was obtained.
  RequestName(name);
  CDBusConnection::Instance().ReceiveMessage();
}

void CDBus::StopReceiveMessage() { CDBusConnection::Instance().StopReceiveMessage(); }
