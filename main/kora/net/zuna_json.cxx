/*
 * Reads single keys of a json-c object with fixed fallbacks. Member yields null for a null object,
 * a non-object or an absent key, and each getter maps that null to its default.
 */
#include "main/kora/net/zuna_json.h"

namespace {

json_object* Member(json_object* object, const char* key) {
  json_object* value = nullptr;
  if (object == nullptr || !json_object_is_type(object, json_type_object)) return nullptr;
  return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

}  // namespace

bool json_has(json_object* object, const char* key) {
  json_object* value = nullptr;
  return object != nullptr && json_object_is_type(object, json_type_object) &&
         json_object_object_get_ex(object, key, &value);
}

int json_get_int(json_object* object, const char* key) {
  json_object* value = Member(object, key);
  // The -1 depends only on whether the key is present, not on the value's type. A present value of
  // another type is converted by json-c.
  return json_has(object, key) ? json_object_get_int(value) : -1;
}

int64_t json_get_int64(json_object* object, const char* key) {
  json_object* value = Member(object, key);
  return json_has(object, key) ? json_object_get_int64(value) : -1;
}

bool json_get_bool(json_object* object, const char* key) {
  json_object* value = Member(object, key);
  return value != nullptr && json_object_get_boolean(value);
}

std::string json_get_string(json_object* object, const char* key) {
  json_object* value = Member(object, key);
  const char* text = value != nullptr ? json_object_get_string(value) : nullptr;
  // A null text from json-c also becomes the empty string.
  return text != nullptr ? text : "";
}
