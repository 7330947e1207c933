// The one table of the settings record's fields as the JSON text carries
// them: group, nested object, key, place in calib_conf, kind, the value the
// record's constructor gives the field, and the value ParseJson uses when
// the key is missing or has another type. The constructor, MakeJson,
// ParseJson and Show are driven by it; the rules that do not fit a column
// are code beside their user. Rows are in the order of the JSON text.
//
// Two more columns serve the outside exchanges: the vehicle profile's INI
// section, key and default (VehicleProfile), and the field's part in the
// Geotab configuration text (GeotabConfig). Both read their groups in row
// order, so the speed unit is known before the DSM fill-outs.
#ifndef MAIN_KORA_CALIB_CONF_FIELDS_H_
#define MAIN_KORA_CALIB_CONF_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "main/kora/config/calib_conf.h"

enum class CalibKind : uint8_t {
  U8,    // JSON int, stored in one byte
  Bool,  // JSON true/false, one byte 0 or 1
  I16,   // JSON int, signed 16-bit
  I32,   // JSON int, signed 32-bit
  Text,  // JSON string, NUL-terminated in its field
};

struct CalibValue {
  int64_t number;
  const char* text;  // Text fields
};

// How the missing value of a key is chosen.
enum class CalibMissing : uint8_t {
  Value,            // `missing`
  ByVss,            // `missing`, or `missingVss` on a unit with a vehicle speed sensor
  FillOutByUnit,    // 40 in km/h, else 25
  SeatbeltSpeed,    // with a vehicle speed sensor 6, else 10
  SeatbeltFillOut,  // with a vehicle speed sensor as FillOutByUnit, else 10 in km/h, 6 otherwise
};

// How the vehicle profile's default of a key is chosen.
enum class CalibIniDefault : uint8_t {
  Value,            // `value`
  FillOutByUnit,    // 40 when the Speed.Type read before is km/h, else 25
  SeatbeltFillOut,  // read only with a vehicle speed sensor (default as FillOutByUnit);
                    // otherwise not read: 10 in km/h, 6 otherwise
};

// The field's key in the vehicle profile INI text; `section` nullptr: not
// imported.
struct CalibIni {
  const char* section;
  const char* key;
  CalibIniDefault rule;
  CalibValue value;
};

// The field's part in the Geotab configuration text. Its default (a key
// missing or of another type) is the field's missing value for a unit
// without a vehicle speed sensor.
enum class CalibGeotab : uint8_t {
  None,       // not part of the exchange
  Exchanged,  // written by Get, read by Set
  SetOnly,    // read by Set (with its default), never written by Get
  Forced,     // Set stores its default without reading the text
};

struct CalibField {
  const char* group;   // top-level JSON group
  const char* object;  // nested object inside the group, or nullptr
  const char* key;
  uint16_t offset;  // in calib_conf
  uint16_t width;
  CalibKind kind;
  bool hasInitial;     // the constructor sets `initial`; otherwise the field stays 0
  CalibValue initial;  // the constructor's value
  CalibMissing missingRule;
  CalibValue missing;
  CalibValue missingVss;
  bool readBack;  // false: written into the text but never read from it
  CalibIni ini;
  CalibGeotab geotab;
};

class CalibFields {
 public:
  static const CalibField* begin();
  static const CalibField* end();
  // The row of a key, or nullptr.
  static const CalibField* Find(const char* group, const char* object, const char* key);

  // Value of a number or bool field (bytes unsigned, bool 0/1 as stored).
  static int64_t Number(const calib_conf& record, const CalibField& field);
  // Stores the low bits that fit the field.
  static void SetNumber(calib_conf* record, const CalibField& field, int64_t value);
  // A text field up to its NUL or its width.
  static std::string Text(const calib_conf& record, const CalibField& field);
  // Copies up to width - 1 characters (up to an embedded NUL) and terminates.
  static void SetText(calib_conf* record, const CalibField& field, const char* text);

  // The missing value of a field for a unit with or without a vehicle speed
  // sensor and the given speed unit (Speed.Type).
  static CalibValue Missing(const CalibField& field, bool vss, uint8_t unit);
  // The vehicle profile's default of a field with an INI key, by the same
  // sensor and speed unit.
  static CalibValue IniDefault(const CalibField& field, bool vss, uint8_t unit);
};

#endif  // MAIN_KORA_CALIB_CONF_FIELDS_H_
