// The recording decoder over any file on the card: Open, then Read until
// the end (bounded), the ring emptied as the replay camera does. A file
// that is no playable recording is refused or ends; nothing crashes, leaks
// or hangs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "main/kora/record/record_decoder.h"
#include "main/kora/record/record_rbuffer.h"
#include "tests/support/fuzz_root.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A board root with the ION allocator's stand-in for the ring's slots.
  const std::string& root = FuzzRoot::Make("decoder", {"/dev"});
  std::ofstream(root + "/dev/ion").put('\0');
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
