// The Geotab text setter over arbitrary bytes: a refused text changes
// nothing; an applied one leaves a record whose own text fits the
// back-end's buffer and applies again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "main/kora/config/geotab_config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Type mismatches are logged.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  calib_conf record;
  const calib_conf before = record;
  if (!GeotabConfig::Apply(text.c_str(), &record)) {
    if (std::memcmp(&record, &before, sizeof(record)) != 0) std::abort();
    return 0;
  }
  const std::string again = GeotabConfig::Make(record);
  if (again.size() >= 4096) std::abort();
  calib_conf reapplied = record;
  if (!GeotabConfig::Apply(again.c_str(), &reapplied)) std::abort();
  return 0;
}
