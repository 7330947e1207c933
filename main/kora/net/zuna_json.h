// One key of a json-c object read as a value, with the companion camera
// link's defaults for an absent key (or a null object).
#ifndef MAIN_KORA_NET_ZUNA_JSON_H_
#define MAIN_KORA_NET_ZUNA_JSON_H_

#include <json-c/json.h>

#include <cstdint>
#include <string>

bool json_has(json_object* object, const char* key);
int json_get_int(json_object* object, const char* key);          // -1 when absent
int64_t json_get_int64(json_object* object, const char* key);    // -1 when absent
bool json_get_bool(json_object* object, const char* key);        // false when absent
std::string json_get_string(json_object* object, const char* key);  // empty when absent

#endif  // MAIN_KORA_NET_ZUNA_JSON_H_
