// The settings text reader over arbitrary bytes; what it reads must be
// writable again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "main/kora/config/config_json.h"

// Runs once before any input, so stdout stays on /dev/null for every run; if it cannot be
// redirected, the fuzzer stops at once.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Type mismatches are logged.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Each input is read twice, once per vss setting, and each time into a fresh default record.
  for (bool vss : {false, true}) {
    calib_conf record;
    calib_conf before = record;
    if (!ConfigJson::Parse(text, vss, &record)) {
      // A refused text must leave the whole record, padding included, exactly as the default.
      if (std::memcmp(&record, &before, sizeof(record)) != 0) std::abort();
      continue;
    }
    if (!record.Miscellaneous.absence_save) std::abort();
    std::string again;
    if (!ConfigJson::Make(record, false, vss, again)) std::abort();
    calib_conf reread;
    if (!ConfigJson::Parse(again, vss, &reread)) std::abort();
    // Writing and rereading what was read must succeed, and the reread record must carry the
    // configured bits on top of the record's MAGIC.
    if (reread.MAGIC != (record.MAGIC | calib_conf::kConfiguredBits)) std::abort();
  }
  return 0;
}
