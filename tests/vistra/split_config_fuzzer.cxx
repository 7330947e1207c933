// kora7's settings reply as vistra splits and checks it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vistra/media_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  LiveSettings settings;
  std::string error;
  if (CheckLiveSettings(SplitConfig(reply), settings, error)) {
    // Whatever the bytes, an accepted reply must give a port within 1 to 65535 and a positive fps;
    // abort makes the fuzzer report the input.
    if (settings.port < 1 || settings.port > 65535 || settings.fps < 1) std::abort();
  }
  return 0;
}
