// CDBusConnection: the process's one connection to the system bus, the bus
// name it owns and its receive thread.
//
// The receive thread serves the handler list (CListenMessageList) as it was
// copied when the thread was started. It reads and dispatches everything
// that is ready (method calls, signals, replies and error replies; a large
// message takes many reads) without blocking in libdbus, and waits 300 ms
// only when the connection is idle. Handlers run on it, one message at a
// time. A method call that no handler
// matches is answered with the standard unknown-method error.
//
// The object lives until the process ends (the receive thread may still run
// when the process exits); losing the bus never ends the process.
#ifndef DBUS_CDBUS_CONNECTION_H_
#define DBUS_CDBUS_CONNECTION_H_

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dbus/clisten_message_list.h"
#include "dbus/dbus_callback.h"

struct DBusConnection;
class CDBusMessage;
class CDBusMethod;

class CDBusConnection {
 public:
  // The text an asynchronous call's callback receives for an error reply.
  static constexpr const char* kNoResponse = "{\n\t\"return\":\"no_respose\"\n}";
  static constexpr int kPollMs = 300;

  static CDBusConnection& Instance();

  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS or the standard
  // socket). True when connected; may be called again after a failure.
  bool Init();
  // Owns `name` on the bus (replacing another owner when the bus allows).
  // False for an empty name, for a second name, and when this process does
  // not become the primary owner.
  bool RequestName(const std::string& name);
  // Queues a message; a non-null callback later receives the reply's text
  // on the receive thread.
  bool SendMessage(CDBusMessage* message, DBusCallback callback);
  // Sends a method call and blocks for its reply (the library's default
  // time-out). True with reply set to the reply's string; false for an
  // error reply (reply holds the error's text), a reply without a string,
  // and at once while this process's receive thread runs (reply unchanged).
  bool SendMethodWithReply(CDBusMethod& method, std::string& reply);
  // Adds the match rule of every registered signal handler's interface.
  bool AddMatchSignal();
  // Starts the receive thread (nothing when it runs).
  void ReceiveMessage();
  // Stops and joins the receive thread.
  void StopReceiveMessage();
  bool IsReceiving() const { return mRunning.load(); }

 private:
  CDBusConnection() = default;
  ~CDBusConnection() = delete;

  static void* ReceiveThreadEntry(void* self);
  void ReceiveMessageInter();
  // Bytes of the bus wait on the connection's socket (a message still
  // arriving).
  bool InputWaiting();
  void HandleMethod(const CDBusMessage& message, const std::vector<CListenMessageList::MsgType>& list);
  void HandleSignal(const CDBusMessage& message, const std::vector<CListenMessageList::MsgType>& list);
  void HandleMethodReturn(const CDBusMessage& message);
  void HandleMethodReturnError(const CDBusMessage& message);
  void ReplyUnknownMethod(const CDBusMessage& message);
  DBusConnection* Connection();

  // Held around every send and each read-write-and-pop step of the receive
  // thread; guards mConnection.
  std::mutex mSendLock;
  DBusConnection* mConnection = nullptr;
  std::mutex mNameLock;
  std::string mName;
  // Start and stop of the receive thread.
  std::mutex mThreadLock;
  pthread_t mThread{};
  bool mThreadJoinable = false;
  // The handler list of the running receive thread, copied when it starts.
  std::vector<CListenMessageList::MsgType> mReceiveList;
  std::atomic<bool> mRunning{false};
  // Wakes the receive thread's pause when it is stopped.
  std::mutex mWakeLock;
  std::condition_variable mWake;
};

#endif  // DBUS_CDBUS_CONNECTION_H_
