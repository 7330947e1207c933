// The vehicle profile reader over arbitrary plain INI text (what openssl
// hands over after decryption): every text field stays terminated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "main/kora/config/calib_conf_fields.h"
#include "main/kora/config/vehicle_profile.h"
#include "tests/support/fuzz_root.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzFile::Make("profile");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FuzzFile::Write(data, size);
  VehicleProfile::HasProfileSection(path);
  for (bool vss : {false, true}) {
    calib_conf record;
    VehicleProfile::ReadIni(path, vss, &record);
    VehicleProfile::Derive(&record);
    for (const CalibField& field : CalibFields()) {
      if (field.kind != CalibKind::Text) continue;
      const char* text = reinterpret_cast<const char*>(&record) + field.offset;
      if (strnlen(text, field.width) == field.width) std::abort();
    }
  }
  return 0;
}
