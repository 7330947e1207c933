/*
 * Splits a received uevent record into its zero-terminated strings and points each known key's
 * field at the text that follows the key, setting the add and remove flags from the header string.
 */
#include "main/kora/device/uevent_message.h"

#include <cstring>

namespace {

struct KeyRow {
  const char* key;
  std::string_view UeventMessage::*value;
};

const KeyRow kKeys[] = {
    {"ACTION=", &UeventMessage::action},       {"DEVNAME=", &UeventMessage::devname},
    {"DRIVER=", &UeventMessage::driver},       {"DEVPATH=", &UeventMessage::devpath},
    {"DEVTYPE=", &UeventMessage::devtype},     {"SUBSYSTEM=", &UeventMessage::subsystem},
    {"INTERFACE=", &UeventMessage::interface}, {"POWEROFF=", &UeventMessage::poweroff},
    {"DETECT=", &UeventMessage::detect},       {"TVDSIG=", &UeventMessage::tvdsig},
};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void UeventMessage::Parse(const char* data, size_t length) {
  Clear();
  if (data == nullptr) return;
  size_t at = 0;
  // Each string is bounded by strnlen against the bytes left, so an unterminated last string ends
  // at the record's end, and each step skips the string and its terminator. A string matching no
  // key is passed over. A key that repeats overwrites the earlier view. The views point into
  // `data`, so `data` must outlive any use of them.
  while (at < length) {
    const size_t size = strnlen(data + at, length - at);
    const std::string_view text(data + at, size);
    if (StartsWith(text, "remove@")) removed = true;
    if (StartsWith(text, "add@")) added = true;
    for (const KeyRow& row : kKeys) {
      const std::string_view key(row.key);
      if (StartsWith(text, key)) {
        this->*row.value = text.substr(key.size());
        break;
      }
    }
    at += size + 1;
  }
}

bool UeventMessage::Matches(std::string_view value, std::string_view word) {
  return !value.empty() && StartsWith(word, value);
}
