// The firmware image check under any header and any sparse file: the header
// is read only up to its size, a version comes only from digit strings, and
// libsparse's import of a hostile file ends in a clear refusal.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fompkg/micom_firmware.h"
#include "tests/support/fuzz_root.h"

namespace {
std::string gDir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = FuzzRoot::Make("firmware-header", {"/tmp"}) + "/tmp";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto version = fompkg::MicomFirmware::ParseHeader(data, size);
  if (version && (version->major < 0 || version->major > 999 || version->minor < 0 || version->minor > 999)) {
    std::abort();
  }
  const std::string sparse = gDir + "/kora22.sparse";
  std::ofstream(sparse, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  fompkg::MicomFirmware::Expand(sparse, gDir + "/out.sparse.atm32");
  return 0;
}
