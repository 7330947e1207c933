#include "main/kora/config/config_json.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "main/kora/config/calib_conf_fields.h"
#include "main/kora/config/calib_field_json.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr char kDsmGroup[] = "DSM";
constexpr char kMiscellaneousGroup[] = "Miscellaneous";

// The record as the text carries it.
calib_conf Written(const calib_conf& record, bool reset, bool vss) {
  calib_conf written = record;
  if (!reset) {
    written.MAGIC = record.MAGIC | calib_conf::kConfiguredBits;
    return written;
  }
  written.DSM.Seatbelt.Enable = 0;
  written.DSM.Seatbelt.Vibration = 0;
  written.DSM.Seatbelt.WarningSound = 0;
  if (vss) {
    // The network settings whose missing values depend on the unit.
    for (const CalibField& field : CalibFields()) {
      if (field.missingRule != CalibMissing::ByVss) continue;
      if (field.kind == CalibKind::Text) {
        CalibFields::SetText(&written, field, field.missingVss.text);
      } else {
        CalibFields::SetNumber(&written, field, field.missingVss.number);
      }
    }
  }
  return written;
}

bool EqualsMissing(const calib_conf& record, const CalibField& field, bool vss) {
  const CalibValue missing = CalibFields::Missing(field, vss, record.Speed.Type);
  switch (field.kind) {
    case CalibKind::Text:
      return CalibFields::Text(record, field) == missing.text;
    case CalibKind::Bool:
      return (CalibFields::Number(record, field) != 0) == (missing.number != 0);
    default:
      return CalibFields::Number(record, field) == missing.number;
  }
}

bool Build(const calib_conf& record, bool reset, bool vss, bool skipMissing, std::string& out) {
  const calib_conf written = Written(record, reset, vss);
  Json root = Json::object();
  for (const CalibField& field : CalibFields()) {
    Json& group = CalibFieldJson::ObjectIn(root, field.group);
    Json& target = field.object != nullptr ? CalibFieldJson::ObjectIn(group, field.object) : group;
    if (skipMissing && EqualsMissing(written, field, vss)) continue;
    target[field.key] = CalibFieldJson::Value(written, field);
  }
  // Bytes that are not UTF-8 are written as U+FFFD instead of throwing.
  std::string text = root.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.empty()) return false;
  out.swap(text);
  return true;
}

}  // namespace

bool ConfigJson::Make(const calib_conf& record, bool reset, bool vss, std::string& out) {
  return Build(record, reset, vss, false, out);
}

bool ConfigJson::MakeShort(const calib_conf& record, bool reset, bool vss, std::string& out) {
  return Build(record, reset, vss, true, out);
}

bool ConfigJson::Parse(const std::string& text, bool vss, calib_conf* record) {
  if (record == nullptr) return false;
  const Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return false;

  // Zero first: what the text does not carry (reserved bytes) is 0.
  calib_conf parsed;
  std::memset(static_cast<void*>(&parsed), 0, sizeof(parsed));
  // Rows are in text order, so Speed.Type (the unit of the fill-out missing
  // values) is read before the DSM group.
  for (const CalibField& field : CalibFields()) {
    if (!field.readBack) continue;
    const Json* group = CalibFieldJson::ObjectMember(&root, field.group);
    const Json* source = field.object != nullptr ? CalibFieldJson::ObjectMember(group, field.object) : group;
    CalibFieldJson::Read(source, field, CalibFields::Missing(field, vss, parsed.Speed.Type), &parsed);
  }

  if (CalibFieldJson::ObjectMember(&root, kDsmGroup) == nullptr) {
    parsed.DSM.Seatbelt.Vibration = 1;
    parsed.DSM.Seatbelt.WarningSound = 1;
    if (!vss) parsed.DSM.WorkingSpeedSeatbelt = 1;
  }
  // Absence take-over: a text written before the absence settings existed
  // takes the alarm from the no-face switch.
  if (CalibFieldJson::ObjectMember(&root, kMiscellaneousGroup) == nullptr) {
    parsed.Miscellaneous.absence_save = true;
    parsed.Miscellaneous.absence_alarm = 0;
  } else if (!parsed.Miscellaneous.absence_save) {
    parsed.Miscellaneous.absence_save = true;
    parsed.Miscellaneous.absence_alarm = parsed.DSM.Noface_enable;
  }

  std::memcpy(static_cast<void*>(record), &parsed, sizeof(parsed));
  return true;
}
