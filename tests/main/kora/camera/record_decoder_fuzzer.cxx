// The recording decoder over any file on the card: Open, then Read until
// the end (bounded), the ring emptied as the replay camera does. A file
// that is no playable recording is refused or ends; nothing crashes, leaks
// or hangs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "main/kora/record_decoder.h"
#include "main/kora/record_rbuffer.h"

namespace {

std::string gRoot;

void RemoveRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(gRoot, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  // A board root with the ION allocator's stand-in for the ring's slots.
  char pattern[] = "/tmp/kora7-decoder-fuzz.XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  gRoot = pattern;
  std::atexit(RemoveRoot);
  std::filesystem::create_directories(gRoot + "/dev");
  std::ofstream(gRoot + "/dev/ion").put('\0');
  setenv("KORA7_ROOT", gRoot.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RecordRBuffer ring(2, RecordDecoder::kPictureSize);
  const int fd = memfd_create("clip.mp4", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    RecordDecoder decoder;
    if (decoder.Open(path.c_str())) {
      for (int reads = 0; reads < 200 && decoder.Read(&ring) >= 0; ++reads) {
        while (ring.Get() != nullptr) ring.Pop();
      }
    }
  }
  close(fd);
  ring.Reset();
  return 0;
}
