/*
 * Keeps one callback per call serial under a mutex; Get erases the entry it returns, so each
 * stored callback is handed out at most once.
 */
#include "dbus/method_callback_list.h"

MethodCallbackList& MethodCallbackList::Instance() {
  // Allocated once and never deleted, so the list stays usable during static destruction.
  static MethodCallbackList* list = new MethodCallbackList();
  return *list;
}

void MethodCallbackList::Set(unsigned serial, DBusCallback callback) {
  Mutex::Autolock lock(mMutex);
  mCallbacks[serial] = callback;
}

DBusCallback MethodCallbackList::Get(unsigned serial) {
  Mutex::Autolock lock(mMutex);
  auto entry = mCallbacks.find(serial);
  if (entry == mCallbacks.end()) return nullptr;
  DBusCallback callback = entry->second;
  mCallbacks.erase(entry);
  return callback;
}
