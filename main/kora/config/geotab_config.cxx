#include "main/kora/config/geotab_config.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "main/kora/config/calib_conf_fields.h"
#include "main/kora/config/calib_field_json.h"
#include "main/kora/config/json_value.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr char kMiscellaneousGroup[] = "Miscellaneous";
constexpr char kAbsenceSave[] = "absence_save";
constexpr char kAbsenceAlarm[] = "absence_alarm";

// The default of a field in the exchange: its missing value for a unit
// without a vehicle speed sensor, by the record's speed unit.
CalibValue DefaultOf(const CalibField& field, const calib_conf& record) {
  return CalibFields::Missing(field, false, record.Speed.Type);
}

// Absence take-over: a text that does not say the absence settings were
// taken over takes the alarm from the no-face switch.
void ApplyAbsence(const Json& group, calib_conf* record) {
  if (!GetValueTryBool(group, kAbsenceSave, false)) {
    record->Miscellaneous.absence_save = true;
    record->Miscellaneous.absence_alarm = record->DSM.Noface_enable;
    return;
  }
  record->Miscellaneous.absence_save = true;
  const CalibField* alarm = CalibFields::Find(kMiscellaneousGroup, nullptr, kAbsenceAlarm);
  CalibFieldJson::Read(&group, *alarm, DefaultOf(*alarm, *record), record);
}

bool IsAbsenceField(const CalibField& field) {
  return std::strcmp(field.group, kMiscellaneousGroup) == 0 && field.object == nullptr &&
         (std::strcmp(field.key, kAbsenceSave) == 0 || std::strcmp(field.key, kAbsenceAlarm) == 0);
}

}  // namespace

std::string GeotabConfig::Make(const calib_conf& record) {
  Json root = Json::object();
  for (const CalibField& field : CalibFields()) {
    if (field.geotab != CalibGeotab::Exchanged) continue;
    Json& group = CalibFieldJson::ObjectIn(root, field.group);
    Json& target = field.object != nullptr ? CalibFieldJson::ObjectIn(group, field.object) : group;
    target[field.key] = CalibFieldJson::Value(record, field);
  }
  // Serialising must never throw: bytes that are not UTF-8 become U+FFFD.
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool GeotabConfig::Apply(const char* text, calib_conf* record) {
  if (text == nullptr || record == nullptr) return false;
  const Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return false;

  calib_conf next = *record;
  bool misc = false;
  for (const CalibField& field : CalibFields()) {
    if (field.geotab == CalibGeotab::None) continue;
    // A missing group changes none of its fields; a missing object inside a
    // present group gives every key of it its default.
    const Json* group = CalibFieldJson::ObjectMember(&root, field.group);
    if (group == nullptr) continue;
    if (IsAbsenceField(field)) {
      misc = true;
      continue;
    }
    const CalibValue fallback = DefaultOf(field, next);
    if (field.geotab == CalibGeotab::Forced) {
      if (field.kind == CalibKind::Text) {
        CalibFields::SetText(&next, field, fallback.text);
      } else {
        CalibFields::SetNumber(&next, field, fallback.number);
      }
      continue;
    }
    const Json* source = field.object != nullptr ? CalibFieldJson::ObjectMember(group, field.object) : group;
    CalibFieldJson::Read(source, field, fallback, &next);
  }
  // After the DSM group, whose no-face switch it may copy.
  if (misc) ApplyAbsence(*CalibFieldJson::ObjectMember(&root, kMiscellaneousGroup), &next);

  std::memcpy(static_cast<void*>(record), &next, sizeof(next));
  return true;
}
