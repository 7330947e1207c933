// One settings field as a JSON value, written and read by its row of the
// field table: shared by the settings text (ConfigJson) and the Geotab
// configuration text (GeotabConfig). Only sources that already parse JSON
// include this (the declarations are light).
#ifndef MAIN_KORA_CALIB_FIELD_JSON_H_
#define MAIN_KORA_CALIB_FIELD_JSON_H_

#include <nlohmann/json_fwd.hpp>

#include "main/kora/config/calib_conf.h"
#include "main/kora/config/calib_conf_fields.h"

class CalibFieldJson {
 public:
  using Json = nlohmann::ordered_json;

  // The field's value as its kind is written: text, true/false, number.
  static Json Value(const calib_conf& record, const CalibField& field);
  // Stores the key of `field` from `source` (an object, or nullptr for an
  // absent one); a missing key or one of another type stores `missing` (the
  // typed readers log the mismatch).
  static void Read(const Json* source, const CalibField& field, const CalibValue& missing, calib_conf* record);
  // The member `name` of `parent` when it is an object, else nullptr: a
  // member of another type counts as absent.
  static const Json* ObjectMember(const Json* parent, const char* name);
  // The object member `name` of `parent`, created (or replaced) as an empty
  // object when it is not one.
  static Json& ObjectIn(Json& parent, const char* name);
};

#endif  // MAIN_KORA_CALIB_FIELD_JSON_H_
