// One kernel uevent record as it arrives on the uevent socket: a header
// ("add@/devices/...", "remove@...") and zero-terminated KEY=value strings.
// Parse walks the strings within the received length only (the last one may
// lack its terminator) and keeps the values this system acts on as views
// into the record; a key that is absent stays empty.
#ifndef MAIN_KORA_UEVENT_MESSAGE_H_
#define MAIN_KORA_UEVENT_MESSAGE_H_

#include <cstddef>
#include <string_view>

struct UeventMessage {
  static constexpr size_t kMinLength = 32;
  static constexpr size_t kMaxLength = 1024;

  std::string_view action;
  std::string_view devname;
  std::string_view driver;
  std::string_view devpath;
  std::string_view devtype;
  std::string_view subsystem;
  std::string_view interface;
  std::string_view poweroff;
  std::string_view detect;
  std::string_view tvdsig;
  bool removed = false;
  bool added = false;

  // Clears the values and reads a record of `length` bytes.
  void Parse(const char* data, size_t length);
  void Clear() { *this = UeventMessage(); }

  // Whether `value` is a non-empty beginning of `word` (the kernel's values
  // are compared over their own length).
  static bool Matches(std::string_view value, std::string_view word);
};

#endif  // MAIN_KORA_UEVENT_MESSAGE_H_
