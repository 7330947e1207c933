// The gaze calibration reader over arbitrary bytes (the text comes from
// flash); what it reads must be written and read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "main/kora/config/calib_gaze.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Type mismatches are logged.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  calib_gaze record;
  const calib_gaze before = record;
  if (!CalibGazeJson::Parse(text, &record)) {
    if (std::memcmp(&record, &before, sizeof(record)) != 0) std::abort();
    return 0;
  }
  if (record.spare != 0) std::abort();
  std::string again;
  if (!CalibGazeJson::Make(record, again)) std::abort();
  calib_gaze reread;
  if (!CalibGazeJson::Parse(again, &reread)) std::abort();
  if (std::memcmp(&record, &reread, sizeof(record)) != 0) std::abort();
  return 0;
}
