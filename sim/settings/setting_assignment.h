// One settings assignment as a person writes it for the simulated board:
//   GROUP.KEY=VALUE  or  GROUP.OBJECT.KEY=VALUE   (DSM.TestMode=1,
//   DSM.Drowsiness.Enable=0, Miscellaneous.absence_alarm=4, ETH.IP=10.0.0.5)
// The key is a row of the settings field table (the names of the settings
// JSON text); the value must fit the field: a number within its width
// (decimal or 0x-hexadecimal), 0/1/true/false for a switch, and for a text
// at most width - 1 characters. Nothing is cut or wrapped: a value that
// does not fit is refused with a reason.
#ifndef SIM_SETTINGS_SETTING_ASSIGNMENT_H_
#define SIM_SETTINGS_SETTING_ASSIGNMENT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "main/kora/config/calib_conf.h"
#include "main/kora/config/calib_conf_fields.h"

class SettingAssignment {
 public:
  // Longest assignment text taken (a key and the longest text field).
  static constexpr size_t kMaxLength = 512;

  // The field row of a key ("DSM.TestMode"), or nullptr.
  static const CalibField* FindKey(const std::string& key);
  // The assignment of `text`, or nothing and a reason in `error`.
  static std::optional<SettingAssignment> Parse(const std::string& text, std::string* error);

  // Stores the value in the record.
  void Apply(calib_conf* record) const;
  // The field's value in `record` as this syntax writes it.
  static std::string Format(const calib_conf& record, const CalibField& field);

  const CalibField& field() const { return *mField; }
  const std::string& key() const { return mKey; }
  // The value as Format writes it.
  std::string Value() const { return mField->kind == CalibKind::Text ? mText : std::to_string(Stored()); }

 private:
  SettingAssignment(const CalibField* field, std::string key) : mField(field), mKey(std::move(key)) {}

  // The number as the field keeps it (a switch holds 0 or 1).
  int64_t Stored() const { return mField->kind == CalibKind::Bool ? (mNumber != 0 ? 1 : 0) : mNumber; }

  const CalibField* mField;
  std::string mKey;
  int64_t mNumber = 0;
  std::string mText;
};

#endif  // SIM_SETTINGS_SETTING_ASSIGNMENT_H_
