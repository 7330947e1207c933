/*
 * Holds the system-bus connection and runs the receive thread, which dispatches incoming method
 * calls, signals, replies and error replies to the handlers copied from CListenMessageList.
 * mSendLock guards the connection pointer and is held by SendMessage and by each
 * read-write-and-pop step of the receive thread, so those two never use the connection at the same
 * time. Asynchronous replies find their callbacks through MethodCallbackList by serial. Blocking
 * calls use a pending call and are refused while the receive thread runs. The expected order is
 * Init, then RequestName and handler registration, then ReceiveMessage; StopReceiveMessage ends
 * the thread.
 */
#include "dbus/cdbus_connection.h"

#include <dbus/dbus.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbus/cdbus_message.h"
#include "dbus/cdbus_method.h"
#include "dbus/cdbus_method_return.h"
#include "dbus/dbus_log.h"
#include "dbus/method_callback_list.h"
#include "platform/path_root.h"

namespace {
// Fixed numbers of the diagnostic lines.
constexpr int kLineConnectionError = 28;
constexpr int kLineNameError = 50;
constexpr int kLineNotPrimaryOwner = 56;
constexpr int kLineSendOutOfMemory = 76;
constexpr int kLineReplyOutOfMemory = 110;
constexpr int kLinePendingCallNull = 115;
constexpr int kLineReplyNull = 127;
constexpr int kLineErrorReply = 132;
constexpr int kLineReplyNoArguments = 138;
constexpr int kLineReplyNotString = 144;
constexpr int kLineThreadNotStarted = 205;
constexpr int kLineUnknownMethod = 222;
constexpr int kLineDisconnected = 236;
constexpr int kLineGotMessage = 240;

// Turns a null C string from libdbus into an empty one, so it can be formatted with %s or assigned
// to std::string.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

constexpr char kSystemBusSocket[] = "/run/dbus/system_bus_socket";

// The system bus. On a simulated board without an explicit address it is
// the board's own bus under the path root, never the host's.
DBusConnection* OpenSystemBus(DBusError* error) {
  // A real board, or any board with an explicit address, uses libdbus's shared system-bus
  // connection; otherwise the socket path is resolved under the path root.
  if (!PathRoot::IsSimulated() || std::getenv("DBUS_SYSTEM_BUS_ADDRESS") != nullptr) {
    return dbus_bus_get(DBUS_BUS_SYSTEM, error);
  }
  // The path is escaped for use in a D-Bus address, e.g. a space becomes %20; null means no memory
  // was available.
  char* socket = dbus_address_escape_value(PathRoot::Resolve(kSystemBusSocket).c_str());
  if (socket == nullptr) return nullptr;
  const std::string address = std::string("unix:path=") + socket;
  dbus_free(socket);
  // A connection opened directly must register with the bus (the Hello call) before it has a
  // unique name and can send or own names; dbus_bus_get does this by itself.
  DBusConnection* connection = dbus_connection_open(address.c_str(), error);
  if (connection == nullptr) return nullptr;
  if (!dbus_bus_register(connection, error)) {
    // The reference taken by dbus_connection_open is released, so the failed connection is not
    // kept.
    dbus_connection_unref(connection);
    return nullptr;
  }
  return connection;
}
}  // namespace

CDBusConnection& CDBusConnection::Instance() {
  // Never destroyed: the receive thread is not stopped by shut-down and may
  // run while the process exits.
  static CDBusConnection* connection = new CDBusConnection();
  return *connection;
}

DBusConnection* CDBusConnection::Connection() {
  // The pointer is read under the lock that Init holds while replacing it; callers then use it
  // without the lock.
  std::lock_guard<std::mutex> lock(mSendLock);
  return mConnection;
}

bool CDBusConnection::Init() {
  std::lock_guard<std::mutex> lock(mSendLock);
  // A live connection is kept, so repeated calls, such as a retry loop, return true without
  // reconnecting.
  if (mConnection != nullptr && dbus_connection_get_is_connected(mConnection)) return true;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = OpenSystemBus(&error);
  // The error is logged and freed before the result is judged, so the DBusError is released on
  // both paths.
  if (dbus_error_is_set(&error)) {
    DBusLog("Init", kLineConnectionError, "DBUS Connection Error (%s)\n\n", OrEmpty(error.message));
    dbus_error_free(&error);
  }
  if (connection == nullptr) return false;
  // A lost bus must not end the process behind its own shut-down: the
  // receive thread logs the loss instead.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  // The old connection is released only once a new one exists, so a failed attempt leaves the
  // previous pointer in place.
  if (mConnection != nullptr) dbus_connection_unref(mConnection);
  mConnection = connection;
  return true;
}

bool CDBusConnection::RequestName(const std::string& name) {
  if (name.empty()) return false;
  std::lock_guard<std::mutex> lock(mNameLock);
  // Only one name is held: once mName is set, every later request fails, even for the same name.
  if (!mName.empty()) return false;
  DBusConnection* connection = Connection();
  if (connection == nullptr) return false;

  DBusError error;
  dbus_error_init(&error);
  // -1 is none of the DBUS_REQUEST_NAME_REPLY values, so an invalid name falls through to the
  // not-primary-owner failure below.
  int result = -1;
  if (!dbus_validate_bus_name(name.c_str(), &error)) {
    DBusLog("RequestName", kLineNameError, "DBUS Name Error (%s)\n\n", OrEmpty(error.message));
    dbus_error_free(&error);
  } else {
    // REPLACE_EXISTING takes the name only from an owner that allowed replacement; otherwise the
    // reply is IN_QUEUE or EXISTS and the request fails.
    result = dbus_bus_request_name(connection, name.c_str(), DBUS_NAME_FLAG_REPLACE_EXISTING, &error);
    if (dbus_error_is_set(&error)) {
      DBusLog("RequestName", kLineNameError, "DBUS Name Error (%s)\n\n", OrEmpty(error.message));
      dbus_error_free(&error);
    }
  }
  if (result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    DBusLog("RequestName", kLineNotPrimaryOwner, "!DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER\n\n");
    return false;
  }
  // mName is set only on success, so a failed request may be retried.
  mName = name;
  return true;
}

bool CDBusConnection::SendMessage(CDBusMessage* message, DBusCallback callback) {
  // An empty message, such as one whose Init failed, is refused before the lock is taken.
  if (message == nullptr || message->Empty()) return false;
  std::lock_guard<std::mutex> lock(mSendLock);
  if (mConnection == nullptr) return false;
  dbus_uint32_t serial = 0;
  // The message is queued for writing and given its serial; this call fails only for lack of
  // memory.
  if (!dbus_connection_send(mConnection, message->GetMessage(), &serial)) {
    DBusLog("SendMessage", kLineSendOutOfMemory, "DBUS Out Of Memory!\n\n");
    return false;
  }
  // Still under the send lock: the receive thread cannot take the reply
  // before its callback is known.
  if (callback != nullptr) MethodCallbackList::Instance().Set(serial, callback);
  return true;
}

bool CDBusConnection::SendMethodWithReply(CDBusMethod& method, std::string& reply) {
  // The receive thread would take the reply away from the blocked caller.
  if (mRunning.load()) return false;
  DBusConnection* connection = Connection();
  if (connection == nullptr || method.Empty()) return false;

  DBusPendingCall* pending = nullptr;
  // A time-out of -1 selects libdbus's default. The call can succeed with a null pending call,
  // which libdbus does when the connection is already closed.
  if (!dbus_connection_send_with_reply(connection, method.GetMessage(), &pending, -1)) {
    DBusLog("SendMethodWithReply", kLineReplyOutOfMemory, "DBUS Out Of Memory!!\n\n");
    return false;
  }
  if (pending == nullptr) {
    DBusLog("SendMethodWithReply", kLinePendingCallNull, "DBUS Pending Call Null\n\n");
    return false;
  }
  dbus_connection_flush(connection);
  dbus_pending_call_block(pending);
  // steal_reply hands the reply's reference to answer, which releases it on every return below.
  CDBusMessage answer(dbus_pending_call_steal_reply(pending));
  dbus_pending_call_unref(pending);
  if (answer.Empty()) {
    DBusLog("SendMethodWithReply", kLineReplyNull, "DBUS Reply Null\n\n");
    return false;
  }

  // The argument is read before the type is checked, so an error reply's text (its first string)
  // can be returned.
  DBusMessageIter iter;
  const bool hasArgument = dbus_message_iter_init(answer.GetMessage(), &iter);
  const bool isString = hasArgument && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING;
  const char* text = nullptr;
  if (isString) dbus_message_iter_get_basic(&iter, &text);

  if (answer.GetType() == DBUS_MESSAGE_TYPE_ERROR) {
    // No such name, access denied, no reply ...: a failure, with its text.
    const char* errorName = OrEmpty(dbus_message_get_error_name(answer.GetMessage()));
    // Example: a call to a name nobody owns yields org.freedesktop.DBus.Error.ServiceUnknown with
    // a string argument. reply then holds that string; the error name is used only when no string
    // is present.
    reply = isString ? OrEmpty(text) : errorName;
    DBusLog("SendMethodWithReply", kLineErrorReply, "DBUS Error Reply %s (%s)\n\n", errorName, reply.c_str());
    return false;
  }
  if (!hasArgument) {
    DBusLog("SendMethodWithReply", kLineReplyNoArguments, "DBUS Message has no arguments!\n\n");
    return false;
  }
  if (!isString) {
    DBusLog("SendMethodWithReply", kLineReplyNotString, "DBUS Argument is not string!\n\n");
    return false;
  }
  // text points into answer's storage and is copied here, before answer releases the message.
  reply = OrEmpty(text);
  return true;
}

// Adds one rule per signal entry, e.g. interface a.b gives type='signal',interface='a.b'. The
// member is not in the rule, so every signal of that interface reaches the thread, and
// HandleSignal filters them.
bool CDBusConnection::AddMatchSignal() {
  DBusConnection* connection = Connection();
  if (connection == nullptr) return false;
  for (const auto& entry : CListenMessageList::Instance().GetMsgTypeList()) {
    if (!entry.isSignal) continue;
    const std::string rule = "type='signal',interface='" + entry.interface + "'";
    DBusError error;
    dbus_error_init(&error);
    // With an error argument, dbus_bus_add_match waits for the bus's answer. The first failure
    // ends the loop, and the rules already added stay.
    dbus_bus_add_match(connection, rule.c_str(), &error);
    dbus_connection_flush(connection);
    if (dbus_error_is_set(&error)) {
      dbus_error_free(&error);
      return false;
    }
  }
  return true;
}

void CDBusConnection::ReceiveMessage() {
  std::lock_guard<std::mutex> lock(mThreadLock);
  // Both flags are checked under mThreadLock, so concurrent calls start at most one thread.
  if (mRunning.load() || mThreadJoinable) return;
  // mRunning is set before the thread exists, so its loop condition holds on its first pass; it is
  // cleared again if creation fails.
  mRunning.store(true);
  // Match rules come from the live list, and their result is not checked, so the thread starts
  // even if a rule was not added.
  AddMatchSignal();
  // The thread serves the handlers registered now; later ones wait for a
  // restart.
  mReceiveList = CListenMessageList::Instance().GetMsgTypeList();
  const int result = pthread_create(&mThread, nullptr, ReceiveThreadEntry, this);
  if (result != 0) {
    mRunning.store(false);
    DBusLog("ReceiveMessage", kLineThreadNotStarted, "DBUS Receive Thread Error (%s)\n\n", std::strerror(result));
    return;
  }
  mThreadJoinable = true;
}

void CDBusConnection::StopReceiveMessage() {
  std::lock_guard<std::mutex> lock(mThreadLock);
  {
    // The flag is cleared under mWakeLock, so the thread cannot test the predicate and begin
    // waiting between the store and the notify. If it could, it would sleep for a full poll
    // period.
    std::lock_guard<std::mutex> wake(mWakeLock);
    mRunning.store(false);
  }
  mWake.notify_all();
  // Without a started thread, only the flag is cleared.
  if (!mThreadJoinable) return;
  // A thread cannot join itself, so when a handler stops the thread it is detached instead.
  if (pthread_equal(pthread_self(), mThread)) {
    // Stopped by one of its own handlers: it ends after this message.
    pthread_detach(mThread);
  } else {
    pthread_join(mThread, nullptr);
  }
  mThreadJoinable = false;
}

void* CDBusConnection::ReceiveThreadEntry(void* self) {
  static_cast<CDBusConnection*>(self)->ReceiveMessageInter();
  return nullptr;
}

void CDBusConnection::ReceiveMessageInter() {
  // Handlers come from the copy taken at start, not from the live list.
  const std::vector<CListenMessageList::MsgType>& list = mReceiveList;
  while (mRunning.load()) {
    DBusMessage* received = nullptr;
    {
      std::lock_guard<std::mutex> lock(mSendLock);
      if (mConnection != nullptr) {
        // With a time-out of 0, read_write only does what needs no blocking: it writes queued
        // messages and reads the bytes already available, so the lock is held briefly.
        dbus_connection_read_write(mConnection, 0);
        // Yields one complete message with a reference owned by this thread, or null when no
        // message is complete yet.
        received = dbus_connection_pop_message(mConnection);
      }
    }
    if (received == nullptr) {
      // A message still arriving (a large one comes in many reads) is read
      // on at once; only an idle connection waits for the next poll.
      if (InputWaiting()) continue;
      std::unique_lock<std::mutex> lock(mWakeLock);
      // The wait ends after kPollMs (300 ms), or at once when StopReceiveMessage clears mRunning
      // and notifies.
      mWake.wait_for(lock, std::chrono::milliseconds(kPollMs), [this] { return !mRunning.load(); });
      continue;
    }

    // message takes the popped reference and releases it at the end of the iteration.
    const CDBusMessage message(received);
    DBusLog("ReceiveMessageInter", kLineGotMessage, "DBUS got msg:[%d %d]%d \n\n",
            static_cast<int>(message.GetSerial()), static_cast<int>(message.GetReplySerial()), message.GetType());
    switch (message.GetType()) {
      case DBUS_MESSAGE_TYPE_METHOD_CALL:
        HandleMethod(message, list);
        break;
      case DBUS_MESSAGE_TYPE_METHOD_RETURN:
        HandleMethodReturn(message);
        break;
      case DBUS_MESSAGE_TYPE_ERROR:
        HandleMethodReturnError(message);
        break;
      case DBUS_MESSAGE_TYPE_SIGNAL:
        // libdbus queues this local signal when the socket closes. Because Init turned off
        // exit-on-disconnect, the loop goes on and only logs it.
        if (message.IsSignal(DBUS_INTERFACE_LOCAL, "Disconnected")) {
          DBusLog("ReceiveMessageInter", kLineDisconnected, "DBUS Connection Lost\n\n");
        }
        HandleSignal(message, list);
        break;
      default:
        break;
    }
  }
}

bool CDBusConnection::InputWaiting() {
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mSendLock);
    // The fd is read under mSendLock but polled without it, so senders are not held up.
    if (mConnection == nullptr || !dbus_connection_get_unix_fd(mConnection, &fd)) return false;
  }
  pollfd entry{fd, POLLIN, 0};
  // With a time-out of 0, poll only checks: 1 means this fd has events, 0 none, and -1 an error.
  if (poll(&entry, 1, 0) != 1) return false;
  // A hung-up socket reads as readable for ever: libdbus reports the loss
  // on the next read, and the poll period applies again.
  return (entry.revents & POLLIN) != 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

void CDBusConnection::HandleMethod(const CDBusMessage& message,
                                   const std::vector<CListenMessageList::MsgType>& list) {
  bool matched = false;
  // Every matching entry runs and sends its own reply, so two handlers for one interface and
  // member answer one call twice.
  for (const auto& entry : list) {
    if (!message.IsMethod(entry.interface, entry.member)) continue;
    matched = true;
    std::string argument;
    // A call without a string argument still reaches the handler, with an empty string.
    if (!message.GetData(argument)) argument.clear();
    const std::string result = entry.callback != nullptr ? entry.callback(argument) : std::string();
    CDBusMethodReturn reply;
    // If no reply can be built, the handler's result is dropped, but the call still counts as
    // matched.
    if (!reply.Init(message)) continue;
    reply.AppendData(result);
    SendMessage(&reply, nullptr);
  }
  if (!matched) ReplyUnknownMethod(message);
}

void CDBusConnection::ReplyUnknownMethod(const CDBusMessage& message) {
  DBusMessage* call = message.GetMessage();
  const char* interface = OrEmpty(dbus_message_get_interface(call));
  const char* member = OrEmpty(dbus_message_get_member(call));
  DBusLog("HandleMethod", kLineUnknownMethod, "DBUS Unknown Method %s.%s\n\n", interface, member);
  // A caller that asked for no reply gets none; the log line is still written.
  if (dbus_message_get_no_reply(call)) return;
  // Example: a call to Foo with signature s on a.b is answered with: Method "Foo" with signature
  // "s" on interface "a.b" doesn't exist.
  CDBusMessage error(dbus_message_new_error_printf(
      call, DBUS_ERROR_UNKNOWN_METHOD, "Method \"%s\" with signature \"%s\" on interface \"%s\" doesn't exist",
      member, OrEmpty(dbus_message_get_signature(call)), interface));
  SendMessage(&error, nullptr);
}

void CDBusConnection::HandleSignal(const CDBusMessage& message,
                                   const std::vector<CListenMessageList::MsgType>& list) {
  // Every matching entry runs, in registration order; a handler's return value is discarded.
  for (const auto& entry : list) {
    if (!message.IsSignal(entry.interface, entry.member)) continue;
    std::string argument;
    if (!message.GetData(argument)) argument.clear();
    if (entry.callback != nullptr) entry.callback(argument);
  }
}

void CDBusConnection::HandleMethodReturn(const CDBusMessage& message) {
  // Looks up the callback that SendMessage stored under this reply's serial; with none found, the
  // reply is dropped.
  const DBusCallback callback = MethodCallbackList::Instance().Get(message.GetReplySerial());
  std::string argument;
  if (!message.GetData(argument)) argument.clear();
  if (callback != nullptr) callback(argument);
}

void CDBusConnection::HandleMethodReturnError(const CDBusMessage& message) {
  const DBusCallback callback = MethodCallbackList::Instance().Get(message.GetReplySerial());
  // An error reply gives the callback kNoResponse, not the error's own text.
  if (callback != nullptr) callback(kNoResponse);
}
