// Seal over any file on the card: it never crashes, keeps the file's
// length, and writes at most one box header of 8 or 16 bytes, only when it
// answers 0; a file it answers 1 or -1 for is left as it was.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "main/kora/record/record_encoder.h"
#include "platform/fd_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("recording.mp4", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size == 0 || WriteFully(fd, data, size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int result = RecordEncoder::Seal(path.c_str());
    std::vector<uint8_t> after(size + 1);
    if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
    const ssize_t length = read(fd, after.data(), after.size());
    if (length != static_cast<ssize_t>(size) || result < -1 || result > 1) std::abort();
    size_t first = size;
    size_t last = 0;
    for (size_t i = 0; i < size; ++i) {
      if (after[i] == data[i]) continue;
      first = std::min(first, i);
      last = i;
    }
    const bool changed = first < size;
    if (changed && (result != 0 || last - first >= 16)) std::abort();
  }
  close(fd);
  return 0;
}
