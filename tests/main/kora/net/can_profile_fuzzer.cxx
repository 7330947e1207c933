// CAN profiles as the front end hands them over (after decryption): any
// text reads into the CAN block without harm, and only into it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "main/kora/config/calib_conf.h"
#include "main/kora/net/vehicle_profile_file.h"

namespace {

std::string gPath;

void RemoveFile() { unlink(gPath.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kora7-can-profile-fuzz.XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) std::abort();
  close(fd);
  gPath = pattern;
  std::atexit(RemoveFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  {
    std::ofstream file(gPath, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  calib_conf record;
  calib_conf before = record;
  if (parsing_can_data_file(gPath, &record) != 1) std::abort();
  // Everything outside the CAN block stays as it was.
  std::memcpy(&before.CAN, &record.CAN, sizeof(record.CAN));
  if (std::memcmp(&before, &record, sizeof(record)) != 0) std::abort();
  return 0;
}
