// Any bytes as one sentence, through a record that lives on across inputs
// (as the receiver's does).
#include <cstddef>
#include <cstdint>
#include <string>

#include "main/kora/device/nmea_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static nmea_record record = [] {
    nmea_record r;
    nmea_clear(r);
    return r;
  }();
  const std::string sentence(reinterpret_cast<const char*>(data), size);
  nmea_parse(sentence.c_str(), record);
  if (record.satellites < 0 || record.satellites_used < 0 || record.satellites_used > NMEA_MAXCHANNELS) __builtin_trap();
  return 0;
}
