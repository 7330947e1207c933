// The NAND copy reader of the face-ID store over any partition contents
// (partition 1 from the fuzzer, partition 2 erased, no older store): the
// start-up load takes a copy only when its counts and checksum hold, and
// never more than 200 drivers.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "main/kora/base/byte_codec.h"
#include "main/kora/faceid/faceid_manager.h"
#include "tests/support/fuzz_root.h"

namespace {

std::string gRoot;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gRoot = FuzzRoot::Make("nand", {"/dev"});
  WriteFile(gRoot + "/dev/nandg", "");
  WriteFile(gRoot + "/dev/nandg2", std::string(64, '\xff'));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteFile(gRoot + "/dev/nandg1", std::string(reinterpret_cast<const char*>(data), size));
  FaceIDManager store;
  const bool loaded = store.ReadNewFaceIDFromFlash();
  const int count = store.GetFaceIDSize();
  if (count > FaceIDManager::kMaxFaces) std::abort();
  if (loaded) {
    // A copy was taken: its header and checksum hold.
    const uint16_t stored = size >= 2 ? bytecodec::GetLe16(data) : 0;
    const size_t length = 4 + static_cast<size_t>(stored) * 4116;
    if (size < length + 1 || stored != count || bytecodec::Sum8(data, length) != data[length]) std::abort();
  } else if (count != 0) {
    std::abort();
  }
  return 0;
}
