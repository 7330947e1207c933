// The vehicle profile reader over arbitrary plain INI text (what openssl
// hands over after decryption): every text field stays terminated.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "main/kora/config/calib_conf_fields.h"
#include "main/kora/config/vehicle_profile.h"

namespace {

std::string gPath;

void RemoveFile() { unlink(gPath.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kora7-profile-fuzz.XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) std::abort();
  close(fd);
  gPath = pattern;
  std::atexit(RemoveFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(gPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  VehicleProfile::HasProfileSection(gPath);
  for (bool vss : {false, true}) {
    calib_conf record;
    VehicleProfile::ReadIni(gPath, vss, &record);
    VehicleProfile::Derive(&record);
    for (const CalibField& field : CalibFields()) {
      if (field.kind != CalibKind::Text) continue;
      const char* text = reinterpret_cast<const char*>(&record) + field.offset;
      if (strnlen(text, field.width) == field.width) std::abort();
    }
  }
  return 0;
}
