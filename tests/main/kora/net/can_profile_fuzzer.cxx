// CAN profiles as the front end hands them over (after decryption): any
// text reads into the CAN block without harm, and only into it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "main/kora/config/calib_conf.h"
#include "main/kora/net/vehicle_profile_file.h"
#include "tests/support/fuzz_root.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzFile::Make("can-profile");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string& path = FuzzFile::Write(bytes, size);
  calib_conf record;
  calib_conf before = record;
  if (parsing_can_data_file(path, &record) != 1) std::abort();
  // Everything outside the CAN block stays as it was.
  std::memcpy(&before.CAN, &record.CAN, sizeof(record.CAN));
  if (std::memcmp(&before, &record, sizeof(record)) != 0) std::abort();
  return 0;
}
