// A settings assignment of any text: parsed, and when taken applied to a
// record and written back as text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/settings/setting_assignment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto assignment = SettingAssignment::Parse(text, &error);
  if (assignment) {
    calib_conf record;
    assignment->Apply(&record);
    SettingAssignment::Format(record, assignment->field());
  }
  return 0;
}
