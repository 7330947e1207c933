// The log ring's index and frame reader over a partition image from the
// fuzzer: load the index, append, extract. The first input byte chooses
// whether the index CRC is made to match (so the position checks are
// reached); the rest is the partition from byte 78 on. Whatever the image
// holds, the ring stays on whole slots and bytes 0-77 stay untouched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "main/kora/base/byte_codec.h"
#include "main/kora/system/log_ring_layout.h"
#include "main/kora/system/log_save_manager.h"
#include "tests/support/fuzz_root.h"

namespace {

std::string gRoot;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gRoot = FuzzRoot::Make("ring", {"/dev", "/tmp"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string image(LogRingLayout::kIndexOffset, '\x5a');
  image.append(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) != 0 && image.size() >= LogRingLayout::kRingStart) {
    const uint16_t crc = bytecodec::Crc16CcittFalse(image.data() + LogRingLayout::kIndexOffset,
                                                   LogRingLayout::kIndexCrcOffset);
    bytecodec::PutLe16(reinterpret_cast<uint8_t*>(&image[LogRingLayout::kIndexOffset + LogRingLayout::kIndexCrcOffset]),
                       crc);
  }
  const std::string part = gRoot + "/dev/nandg3";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
  }
  {
    LogSaveManager ring;
    ring.Init();
    ring.WriteLog("fuzz %d", 1);
    ring.ExtractFile("/tmp/extract.txt");
    const LogIndex index = ring.GetIndex();
    if (!LogRingLayout::IsSlot(index.spos) || !LogRingLayout::IsSlot(index.epos)) std::abort();
  }
  std::ifstream in(part, std::ios::binary);
  std::string head(LogRingLayout::kIndexOffset, '\0');
  in.read(&head[0], static_cast<std::streamsize>(head.size()));
  if (head != std::string(LogRingLayout::kIndexOffset, '\x5a')) std::abort();
  return 0;
}
