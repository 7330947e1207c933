// The snapshot store's reader over any store image: the first bytes of the
// storage file are the input (header, file information and records), the
// rest of the 40 MiB file is blank. Whatever the image says, reads stay in
// the ring, declared block counts are bounded, and a write afterwards
// either succeeds and reads back or is refused.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/kora/fleet/snapshot_sd_manager.h"
#include "tests/support/fuzz_root.h"

namespace {
std::string gFile;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = FuzzRoot::Make("snp-store", {"/mnt/sdcard/SNP"});
  gFile = root + "/mnt/sdcard/SNP/SNP_Storage_000000.dat";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const int fd = open(gFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (ftruncate(fd, SnapshotSDManager::kFileSize) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  close(fd);

  SnapshotSDManager store;
  if (!store.initSnp(0) && !store.clearStorage(0)) std::abort();
  for (int i = 0; i < 4; ++i) {
    SNP_FILE record;
    if (!store.readSnp(&record)) break;
    if (record.blocks.empty() || record.blocks.size() > SnapshotSDManager::kMaxBlocks) std::abort();
    if (!store.delSnp()) break;
  }
  const std::vector<uint8_t> jpeg(300, 0x5A);
  SNP_FILE written = MakeSnpRecord(jpeg.data(), jpeg.size(), SnpBlockFields(), SnapshotSDManager::kMaxBlocks);
  const int before = store.getSnpTotalCount();
  if (store.writeSnp(&written) && store.getSnpTotalCount() == 0 && before < SnapshotSDManager::kMaxRecords) {
    std::abort();
  }
  return 0;
}
