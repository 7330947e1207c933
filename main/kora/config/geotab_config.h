// The Geotab configuration text: the monitoring, recording and display
// settings the telematics unit reads and replaces, as one compact JSON
// object with the groups "DSM", "DVR" and "Miscellaneous". Which fields
// take part, and how, is a column of the field table; the text lists them
// in the table's order. Its longest form (about 2,200 bytes) stays far below
// the back-end's 4096-byte buffer.
#ifndef MAIN_KORA_GEOTAB_CONFIG_H_
#define MAIN_KORA_GEOTAB_CONFIG_H_

#include <string>

#include "main/kora/config/calib_conf.h"

class GeotabConfig {
 public:
  // The text of `record` (bytes that are not UTF-8 become U+FFFD).
  static std::string Make(const calib_conf& record);
  // Applies a received text to `record`. A group that is missing (or not
  // an object) leaves its fields alone; inside a present group every key
  // that is missing or of another type takes its default. False, record
  // unchanged, when the text is not a JSON object.
  static bool Apply(const char* text, calib_conf* record);
};

#endif  // MAIN_KORA_GEOTAB_CONFIG_H_
