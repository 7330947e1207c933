/*
 * Wraps one owned libdbus message reference and reads or writes its single string argument. Reset
 * is the one place a held reference is released: the destructor, UnInit and the subclasses' Init
 * all go through it, so re-initialising a message does not keep the old one. Every accessor
 * accepts an empty wrapper and answers false, 0 or DBUS_MESSAGE_TYPE_INVALID.
 */
#include "dbus/cdbus_message.h"

#include <dbus/dbus.h>

#include <cstring>

#include "dbus/dbus_log.h"

namespace {
// Fixed numbers of the diagnostic lines.
constexpr int kLineAppendOutOfMemory = 29;
constexpr int kLineAppendNotUtf8 = 31;
constexpr int kLineNoArguments = 94;
constexpr int kLineNotString = 99;
}  // namespace

CDBusMessage::~CDBusMessage() { UnInit(); }

void CDBusMessage::UnInit() { Reset(nullptr); }

void CDBusMessage::Reset(DBusMessage* message) {
  // The old reference is dropped before the new one is stored; passing null leaves the wrapper
  // empty.
  if (mMessage != nullptr) dbus_message_unref(mMessage);
  mMessage = message;
}

bool CDBusMessage::AppendData(const std::string& text) {
  if (mMessage == nullptr) return false;
  // libdbus aborts the process on a string that is not UTF-8.
  if (!dbus_validate_utf8(text.c_str(), nullptr)) {
    DBusLog("AppendData", kLineAppendNotUtf8, "DBUS Argument is not UTF-8!!!\n\n");
    return false;
  }
  const char* value = text.c_str();
  // For strings, append_args takes the address of a const char*; the text is copied into the
  // message.
  if (!dbus_message_append_args(mMessage, DBUS_TYPE_STRING, &value, DBUS_TYPE_INVALID)) {
    DBusLog("AppendData", kLineAppendOutOfMemory, "DBUS Out Of Memory!!!\n\n");
    return false;
  }
  return true;
}

bool CDBusMessage::GetData(std::string& text) const {
  if (mMessage == nullptr) return false;
  DBusMessageIter iter;
  // Only the first argument is read; any further ones are ignored.
  if (!dbus_message_iter_init(mMessage, &iter)) {
    DBusLog("GetData", kLineNoArguments, "DBUS Message has no arguments!!\n\n");
    return false;
  }
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
    DBusLog("GetData", kLineNotString, "DBUS Argument is not string!!\n\n");
    return false;
  }
  const char* value = nullptr;
  dbus_message_iter_get_basic(&iter, &value);
  text = value != nullptr ? value : "";
  return true;
}

bool CDBusMessage::Is(int type, const std::string& interface, const std::string& member) const {
  // The type is compared first, so a signal and a method call with the same interface and member
  // never match each other.
  if (mMessage == nullptr || dbus_message_get_type(mMessage) != type) return false;
  const char* messageInterface = dbus_message_get_interface(mMessage);
  const char* messageMember = dbus_message_get_member(mMessage);
  // A message without an interface or member, such as a reply, matches nothing.
  return messageInterface != nullptr && messageMember != nullptr && interface == messageInterface &&
         member == messageMember;
}

bool CDBusMessage::IsSignal(const std::string& interface, const std::string& name) const {
  return Is(DBUS_MESSAGE_TYPE_SIGNAL, interface, name);
}

bool CDBusMessage::IsMethod(const std::string& interface, const std::string& method) const {
  return Is(DBUS_MESSAGE_TYPE_METHOD_CALL, interface, method);
}

int CDBusMessage::GetType() const {
  return mMessage != nullptr ? dbus_message_get_type(mMessage) : DBUS_MESSAGE_TYPE_INVALID;
}

// 0 is not a valid serial, so it also stands for no message.
unsigned CDBusMessage::GetSerial() const { return mMessage != nullptr ? dbus_message_get_serial(mMessage) : 0; }

unsigned CDBusMessage::GetReplySerial() const {
  return mMessage != nullptr ? dbus_message_get_reply_serial(mMessage) : 0;
}

void CDBusMessage::SetSerial(unsigned serial) {
  if (mMessage != nullptr) dbus_message_set_serial(mMessage, serial);
}
