// Typed look-ups of a key in a parsed JSON object, shared by the readers of
// the settings texts. A missing key gives the default silently; a key of
// another type gives the default and logs "Is not Value Type ...". Only
// sources that already parse JSON include this (the declarations are light).
#ifndef MAIN_KORA_JSON_VALUE_H_
#define MAIN_KORA_JSON_VALUE_H_

#include <nlohmann/json_fwd.hpp>
#include <string>

// An integer that fits int32; a real number, a bool or an integer outside
// int32 is another type.
int GetValueTryInt(const nlohmann::ordered_json& object, const char* key, int defaultValue);
bool GetValueTryBool(const nlohmann::ordered_json& object, const char* key, bool defaultValue);
std::string GetValueTryString(const nlohmann::ordered_json& object, const char* key, const char* defaultValue);

#endif  // MAIN_KORA_JSON_VALUE_H_
