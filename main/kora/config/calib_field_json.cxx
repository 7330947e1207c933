/*
 * Converts one settings field between the record and an nlohmann ordered JSON value, with the JSON
 * type chosen by the row's kind. Read falls back to a caller-supplied missing value. The two
 * object helpers let callers step through, or build, the group and nested-object levels that a row
 * names.
 */
#include "main/kora/config/calib_field_json.h"

#include <nlohmann/json.hpp>
#include <string>

#include "main/kora/config/json_value.h"

// U8 is cast to unsigned so the byte is written as an unsigned number. I16 and I32 leave the
// switch and are written as the signed int64_t from Number.
CalibFieldJson::Json CalibFieldJson::Value(const calib_conf& record, const CalibField& field) {
  switch (field.kind) {
    case CalibKind::Text:
      return CalibFields::Text(record, field);
    case CalibKind::Bool:
      return CalibFields::Number(record, field) != 0;
    case CalibKind::U8:
      return static_cast<unsigned>(CalibFields::Number(record, field));
    case CalibKind::I16:
    case CalibKind::I32:
      break;
  }
  return CalibFields::Number(record, field);
}

void CalibFieldJson::Read(const Json* source, const CalibField& field, const CalibValue& missing,
                          calib_conf* record) {
  switch (field.kind) {
    case CalibKind::Text: {
      const std::string text =
          source != nullptr ? GetValueTryString(*source, field.key, missing.text) : std::string(missing.text);
      CalibFields::SetText(record, field, text.c_str());
      return;
    }
    case CalibKind::Bool:
      CalibFields::SetNumber(record, field,
                             source != nullptr ? GetValueTryBool(*source, field.key, missing.number != 0)
                                               : missing.number != 0);
      return;
    default:
      // With a source, the missing value is narrowed to int for GetValueTryInt. Without one, the
      // full int64_t is stored. Either way SetNumber keeps only the bits that fit the field's
      // width.
      CalibFields::SetNumber(record, field,
                             source != nullptr ? GetValueTryInt(*source, field.key, static_cast<int>(missing.number))
                                               : missing.number);
      return;
  }
}

const CalibFieldJson::Json* CalibFieldJson::ObjectMember(const Json* parent, const char* name) {
  if (parent == nullptr || name == nullptr || !parent->is_object()) return nullptr;
  const auto it = parent->find(name);
  if (it == parent->end() || !it->is_object()) return nullptr;
  return &*it;
}

CalibFieldJson::Json& CalibFieldJson::ObjectIn(Json& parent, const char* name) {
  Json& child = parent[name];
  // operator[] inserts null for an absent name; that null, or any other non-object, is overwritten
  // so the reference returned is an object.
  if (!child.is_object()) child = Json::object();
  return child;
}
