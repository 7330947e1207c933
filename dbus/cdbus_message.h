// CDBusMessage: owns one libdbus message (or none) and reads and writes its
// one string argument. The subclasses only differ in how Init builds it.
#ifndef DBUS_CDBUS_MESSAGE_H_
#define DBUS_CDBUS_MESSAGE_H_

#include <string>

struct DBusMessage;

class CDBusMessage {
 public:
  CDBusMessage() = default;
  // Takes over one reference to `message` (null gives an empty message).
  explicit CDBusMessage(DBusMessage* message) : mMessage(message) {}
  virtual ~CDBusMessage();
  CDBusMessage(const CDBusMessage&) = delete;
  CDBusMessage& operator=(const CDBusMessage&) = delete;

  // Releases the message.
  void UnInit();

  // Appends one string argument; false (logged) when it cannot be added.
  // Texts that are not valid UTF-8 are refused: the bus would drop the
  // connection that sent them.
  bool AppendData(const std::string& text);
  // The first argument; false (logged, text unchanged) when there is none or
  // it is not a string.
  bool GetData(std::string& text) const;

  // Type and names; object path and destination are not compared.
  bool IsSignal(const std::string& interface, const std::string& name) const;
  bool IsMethod(const std::string& interface, const std::string& method) const;
  int GetType() const;
  unsigned GetSerial() const;
  unsigned GetReplySerial() const;
  void SetSerial(unsigned serial);
  bool Empty() const { return mMessage == nullptr; }

  DBusMessage* GetMessage() const { return mMessage; }

 protected:
  // Releases the held message and takes over `message`.
  void Reset(DBusMessage* message);

 private:
  bool Is(int type, const std::string& interface, const std::string& member) const;

  DBusMessage* mMessage = nullptr;
};

#endif  // DBUS_CDBUS_MESSAGE_H_
