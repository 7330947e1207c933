// The flash record reader over a partition image of arbitrary bytes, and
// the start-up load that mends the copies from the one it read: it reads
// what the reader read and leaves that record readable.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "main/kora/config/mtd_ctrl.h"
#include "platform/mtd_device.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader logs every copy it finds.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("mtd", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  mtd m = {fd, static_cast<uint32_t>(size), MtdDevice::kStandInEraseSize, "/dev/mtd3"};
  MTDCtrl ctrl;
  std::vector<unsigned char> out(MTDCtrl::kRecordPayloadLimit);
  int len = -1;
  const bool found = ctrl.MTDReadXXX(&m, out.data(), len, MTDCtrl::kRecordSlotSize, MTDCtrl::kRecordCopies);
  if (found && (len < 1 || len > static_cast<int>(MTDCtrl::kRecordPayloadLimit))) std::abort();

  std::vector<unsigned char> loaded(MTDCtrl::kRecordPayloadLimit);
  int loadedLength = -1;
  if (ctrl.MTDLoadXXX(&m, loaded.data(), loadedLength, MTDCtrl::kRecordSlotSize, MTDCtrl::kRecordCopies) != found) {
    std::abort();
  }
  if (found) {
    std::vector<unsigned char> again(MTDCtrl::kRecordPayloadLimit);
    int againLength = -1;
    if (!ctrl.MTDReadXXX(&m, again.data(), againLength, MTDCtrl::kRecordSlotSize, MTDCtrl::kRecordCopies)) std::abort();
    const auto same = [&](const std::vector<unsigned char>& other, int length) {
      return length == len && std::memcmp(other.data(), out.data(), static_cast<size_t>(len)) == 0;
    };
    if (!same(loaded, loadedLength) || !same(again, againLength)) std::abort();
  }
  close(fd);
  return 0;
}
