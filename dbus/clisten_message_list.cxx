/*
 * Keeps the process-wide handler list behind one mutex. Readers get a copy, so they can iterate it
 * without the lock while handlers are still being added.
 */
#include "dbus/clisten_message_list.h"

CListenMessageList& CListenMessageList::Instance() {
  // Never destroyed: the receive thread may still read it while the process
  // exits.
  static CListenMessageList* list = new CListenMessageList();
  return *list;
}

void CListenMessageList::AddMsgType(bool isSignal, const std::string& interface, const std::string& member,
                                    DBusCallback callback) {
  Mutex::Autolock lock(mMutex);
  // Duplicates are not merged: each call adds an entry that runs alongside any earlier match.
  mList.push_back(MsgType{isSignal, interface, member, callback});
}

void CListenMessageList::Clear() {
  Mutex::Autolock lock(mMutex);
  mList.clear();
}

std::vector<CListenMessageList::MsgType> CListenMessageList::GetMsgTypeList() {
  Mutex::Autolock lock(mMutex);
  // The whole list is returned by value, copied under the lock.
  return mList;
}

size_t CListenMessageList::Count() {
  Mutex::Autolock lock(mMutex);
  return mList.size();
}
