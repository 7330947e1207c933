// CListenMessageList: the process-wide list of D-Bus handlers, in
// registration order. The receive thread copies it once when it starts, so
// every handler must be registered before CDBus::ReceiveMessage.
#ifndef DBUS_CLISTEN_MESSAGE_LIST_H_
#define DBUS_CLISTEN_MESSAGE_LIST_H_

#include <cstddef>
#include <string>
#include <vector>

#include "dbus/dbus_callback.h"
#include "dbus/mutex.h"

class CListenMessageList {
 public:
  // One handler: a signal or a method, by interface and member.
  struct MsgType {
    bool isSignal = false;
    std::string interface;
    std::string member;
    DBusCallback callback = nullptr;
  };

  // Lives until the process ends.
  static CListenMessageList& Instance();

  void AddMsgType(bool isSignal, const std::string& interface, const std::string& member, DBusCallback callback);
  void Clear();
  std::vector<MsgType> GetMsgTypeList();
  size_t Count();

 private:
  CListenMessageList() = default;

  std::vector<MsgType> mList;
  Mutex mMutex;
};

#endif  // DBUS_CLISTEN_MESSAGE_LIST_H_
