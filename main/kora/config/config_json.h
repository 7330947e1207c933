// The settings record as the compact JSON text kept in flash, written and
// read by the field table (calib_conf_fields.h) plus the rules beside it.
// `vss` tells whether the unit has a vehicle speed sensor: some missing
// values and the factory-reset network values depend on it.
#ifndef MAIN_KORA_CONFIG_JSON_H_
#define MAIN_KORA_CONFIG_JSON_H_

#include <string>

#include "main/kora/config/calib_conf.h"

class ConfigJson {
 public:
  // The text of `record`. Without reset MAGIC carries the configured bits;
  // with reset the seat-belt warning is written off and, on a unit with a
  // vehicle speed sensor, its network defaults are written. True when the
  // text is not empty.
  static bool Make(const calib_conf& record, bool reset, bool vss, std::string& out);
  // The same text without the keys whose value equals their missing value
  // (groups and nested objects kept): read back it gives the same record as
  // long as the reader's missing values are those of the table.
  static bool MakeShort(const calib_conf& record, bool reset, bool vss, std::string& out);
  // Fills `*record` from `text`: every key or group the text lacks takes its
  // missing value. False, record untouched, when the text is not JSON or its
  // top level is not an object. A group or nested object that is not an
  // object counts as absent.
  static bool Parse(const std::string& text, bool vss, calib_conf* record);
};

#endif  // MAIN_KORA_CONFIG_JSON_H_
