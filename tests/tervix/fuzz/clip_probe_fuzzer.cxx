// The clip folder's scan on whatever lies on the card under a clip's name:
// the file is probed with libavformat, kept when it reads as media and
// deleted otherwise, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "tervix/zk_media_dir.h"
#include "tests/support/fuzz_root.h"

namespace {
const std::string* gRoot = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gRoot = &FuzzRoot::Make("clip-probe", {"/tmp/vclip"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* name = "20250101_120000.mp4";
  {
    std::ofstream out(*gRoot + "/tmp/vclip/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tervix::ZkMediaDir dir("/tmp/vclip", 1 << 20, 1 << 10);
  dir.AddFile(name, 0, 0);
  dir.UpdateDirSpace(ZK_DIR_TRIM, nullptr);
  return 0;
}
