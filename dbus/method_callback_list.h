// MethodCallbackList: the process-wide callbacks of asynchronous method
// calls, by the serial of the call, until its reply (or error) arrives.
#ifndef DBUS_METHOD_CALLBACK_LIST_H_
#define DBUS_METHOD_CALLBACK_LIST_H_

#include <map>

#include "dbus/dbus_callback.h"
#include "dbus/mutex.h"

class MethodCallbackList {
 public:
  // Lives until the process ends.
  static MethodCallbackList& Instance();

  // Stores (or replaces) the callback of a call.
  void Set(unsigned serial, DBusCallback callback);
  // Takes the callback of a call out of the list; null when there is none.
  DBusCallback Get(unsigned serial);

 private:
  MethodCallbackList() = default;

  Mutex mMutex;
  std::map<unsigned, DBusCallback> mCallbacks;
};

#endif  // DBUS_METHOD_CALLBACK_LIST_H_
