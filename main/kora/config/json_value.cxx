/*
 * Typed reads of one key from a parsed JSON object. Each returns the caller's default for a
 * missing key or a value of the wrong type, and logs only in the wrong-type case.
 */
#include "main/kora/config/json_value.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "main/kora/base/device_debug.h"

namespace {

// The value of `key`, or nullptr when the object lacks it.
const nlohmann::ordered_json* Lookup(const nlohmann::ordered_json& object, const char* key) {
  // Treating a non-object or a null key as "absent" lets callers pass any node, such as a group
  // that turned out to be an array, without checking it first.
  if (!object.is_object() || key == nullptr) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The library parses non-negative integers as unsigned and negative ones as signed, so both kinds
// are range-checked. For example, 3000000000 is unsigned and above INT32_MAX, giving false; -5 is
// signed and in range, giving true; 1.0 and true are neither, giving false.
bool FitsInt32(const nlohmann::ordered_json& value) {
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  }
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    return number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max();
  }
  return false;
}

}  // namespace

int GetValueTryInt(const nlohmann::ordered_json& object, const char* key, int defaultValue) {
  const nlohmann::ordered_json* value = Lookup(object, key);
  if (value == nullptr) return defaultValue;
  if (!FitsInt32(*value)) {
    DeviceDebug::Print(DeviceDebug::White, "Is not Value Type Int %s%s\n", key, "");
    return defaultValue;
  }
  // Reading as int64_t is exact for both integer kinds once FitsInt32 has passed, and the
  // narrowing cannot lose bits.
  return static_cast<int>(value->get<int64_t>());
}

bool GetValueTryBool(const nlohmann::ordered_json& object, const char* key, bool defaultValue) {
  const nlohmann::ordered_json* value = Lookup(object, key);
  if (value == nullptr) return defaultValue;
  if (!value->is_boolean()) {
    DeviceDebug::Print(DeviceDebug::White, "Is not Value Type Bool %s%s\n", key, "");
    return defaultValue;
  }
  return value->get<bool>();
}

std::string GetValueTryString(const nlohmann::ordered_json& object, const char* key, const char* defaultValue) {
  const nlohmann::ordered_json* value = Lookup(object, key);
  // A null default becomes "" because building a std::string from a null pointer is undefined.
  if (value == nullptr) return defaultValue != nullptr ? defaultValue : "";
  if (!value->is_string()) {
    DeviceDebug::Print(DeviceDebug::White, "Is not Value Type string %s%s\n", key, "");
    return defaultValue != nullptr ? defaultValue : "";
  }
  return value->get<std::string>();
}
