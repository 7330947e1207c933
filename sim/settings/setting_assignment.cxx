/*
 * Parses KEY=VALUE text into a checked assignment to one settings field row, then applies or
 * formats it. Parse splits at the first '=' and resolves the key through FindKey. It then checks
 * the value against the field's kind: a text by width and NUL, a switch by true/false or a number,
 * and any number by ParseInteger and RangeOf. Apply writes the value into a record, and Format
 * reads a field back in this syntax.
 */
#include "sim/settings/setting_assignment.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

// Splits at every dot and keeps empty pieces: "DSM..X" gives DSM, an empty part and X, and a
// trailing dot adds an empty last part.
std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A whole decimal or 0x-hexadecimal integer (with an optional sign).
bool ParseInteger(const std::string& text, int64_t* value) {
  // Every character is checked before strtoll, which on its own would skip leading spaces or stop
  // at junk. "-0x10" gives -16, while "0x", "+" and "1.5" are refused. A value out of long long
  // range sets errno and is refused.
  if (text.empty() || text.size() > 24) return false;
  size_t digits = 0;
  if (text[0] == '-' || text[0] == '+') digits = 1;
  const bool hex = text.compare(digits, 2, "0x") == 0 || text.compare(digits, 2, "0X") == 0;
  const size_t first = digits + (hex ? 2 : 0);
  if (first >= text.size()) return false;
  for (size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c));
    if (!ok) return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long number = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  *value = number;
  return true;
}

struct Range {
  int64_t low;
  int64_t high;
};

// Text has no numeric range, and Parse returns for a text field before it asks.
Range RangeOf(CalibKind kind) {
  switch (kind) {
    case CalibKind::U8: return {0, 255};
    case CalibKind::Bool: return {0, 1};
    case CalibKind::I16: return {std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()};
    case CalibKind::I32: return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    case CalibKind::Text: break;
  }
  return {0, 0};
}

}  // namespace

const CalibField* SettingAssignment::FindKey(const std::string& key) {
  const std::vector<std::string> parts = SplitKey(key);
  for (const std::string& part : parts) {
    // An empty piece, from a doubled, leading or trailing dot, never names a field.
    if (part.empty()) return nullptr;
  }
  // Two parts name GROUP.KEY with no object, three name GROUP.OBJECT.KEY, and any other count
  // fails.
  if (parts.size() == 2) return CalibFields::Find(parts[0].c_str(), nullptr, parts[1].c_str());
  if (parts.size() == 3) return CalibFields::Find(parts[0].c_str(), parts[1].c_str(), parts[2].c_str());
  return nullptr;
}

std::optional<SettingAssignment> SettingAssignment::Parse(const std::string& text, std::string* error) {
  if (text.size() > kMaxLength) {
    *error = "assignment longer than " + std::to_string(kMaxLength) + " characters";
    return std::nullopt;
  }
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    *error = "not KEY=VALUE: \"" + text + "\"";
    return std::nullopt;
  }
  const std::string key = text.substr(0, equals);
  const std::string value = text.substr(equals + 1);
  const CalibField* field = FindKey(key);
  if (field == nullptr) {
    *error = "no setting \"" + key + "\" (keys are GROUP.KEY or GROUP.OBJECT.KEY of the settings text)";
    return std::nullopt;
  }
  SettingAssignment assignment(field, key);
  if (field->kind == CalibKind::Text) {
    // The width counts the terminating NUL, so a width of 16 admits at most 15 characters.
    if (value.size() >= field->width) {
      *error = key + ": text longer than " + std::to_string(field->width - 1) + " characters";
      return std::nullopt;
    }
    if (value.find('\0') != std::string::npos) {
      *error = key + ": text with a NUL character";
      return std::nullopt;
    }
    assignment.mText = value;
    return assignment;
  }
  int64_t number = 0;
  // "true" and "false" are taken only for a switch. A switch may also be written as a number, and
  // the range check then holds it to 0..1.
  if (field->kind == CalibKind::Bool && (value == "true" || value == "false")) {
    number = value == "true" ? 1 : 0;
  } else if (!ParseInteger(value, &number)) {
    *error = key + ": \"" + value + "\" is not a number";
    return std::nullopt;
  }
  const Range range = RangeOf(field->kind);
  if (number < range.low || number > range.high) {
    *error = key + ": " + value + " outside " + std::to_string(range.low) + ".." + std::to_string(range.high);
    return std::nullopt;
  }
  assignment.mNumber = number;
  return assignment;
}

void SettingAssignment::Apply(calib_conf* record) const {
  if (mField->kind == CalibKind::Text) {
    CalibFields::SetText(record, *mField, mText.c_str());
  } else {
    CalibFields::SetNumber(record, *mField, mNumber);
  }
}

std::string SettingAssignment::Format(const calib_conf& record, const CalibField& field) {
  if (field.kind == CalibKind::Text) return CalibFields::Text(record, field);
  return std::to_string(CalibFields::Number(record, field));
}
