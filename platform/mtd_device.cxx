#include "platform/mtd_device.h"

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// -1 means no erase is set to fail.
std::atomic<int64_t> gFailEraseAt{-1};
std::atomic<uint32_t> gEraseSize{MtdDevice::kStandInEraseSize};
// Erases and writes left before a planned power cut (kNoCut: none planned,
// kPowerGone: the cut happened).
constexpr int64_t kNoCut = -1;
constexpr int64_t kPowerGone = -2;
std::atomic<int64_t> gStepsBeforeCut{kNoCut};

enum class PowerStep { kDone, kTorn, kCut };

// Counts one erase or write against a planned power cut.
PowerStep TakePowerStep() {
  // If compare_exchange_weak fails, it reloads `left`, so concurrent callers each take a distinct
  // step and only one of them sees 0 and gets kTorn. With CutPowerAfter(2), two steps complete,
  // the third is torn, and every later step is cut.
  int64_t left = gStepsBeforeCut.load();
  for (;;) {
    if (left == kNoCut) return PowerStep::kDone;
    if (left == kPowerGone) return PowerStep::kCut;
    const int64_t next = left == 0 ? kPowerGone : left - 1;
    if (gStepsBeforeCut.compare_exchange_weak(left, next)) return left == 0 ? PowerStep::kTorn : PowerStep::kDone;
  }
}

// The stand-in serves regular files; anything else gets the kernel's calls.
bool IsStandIn(int fd, off_t* size) {
  struct stat info;
  // An fstat failure also falls through to the kernel's call, which reports the error.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  *size = info.st_size;
  return true;
}

int StandInInfo(off_t size, mtd_info_user* info) {
  // mtd_info_user holds the size in 32 bits, so larger files are refused.
  if (info == nullptr || size < 0 || static_cast<uint64_t>(size) > UINT32_MAX) {
    errno = EINVAL;
    return -1;
  }
  std::memset(info, 0, sizeof(*info));
  info->type = MTD_NORFLASH;
  info->flags = MTD_CAP_NORFLASH;
  info->size = static_cast<uint32_t>(size);
  info->erasesize = gEraseSize.load();
  // A write size of 1 lets writes start at any byte.
  info->writesize = 1;
  return 0;
}

int StandInErase(int fd, off_t size, const erase_info_user* range) {
  const uint32_t eraseSize = gEraseSize.load();
  // Both start and length must be multiples of the erase size. The sum is taken in 64 bits so a
  // range near the 32-bit limit cannot wrap past the size check.
  if (range == nullptr || range->start % eraseSize != 0 || range->length % eraseSize != 0 ||
      static_cast<uint64_t>(range->start) + range->length > static_cast<uint64_t>(size)) {
    errno = EINVAL;
    return -1;
  }
  const int64_t failAt = gFailEraseAt.load();
  // The planned failure is checked before the power step, so a refused erase does not use up a
  // step.
  if (failAt >= 0 && static_cast<uint64_t>(failAt) >= range->start &&
      static_cast<uint64_t>(failAt) < static_cast<uint64_t>(range->start) + range->length) {
    errno = EIO;
    return -1;
  }
  const PowerStep step = TakePowerStep();
  if (step == PowerStep::kCut) {
    errno = EIO;
    return -1;
  }
  // An erase cut short leaves the range partly erased.
  const size_t length = step == PowerStep::kTorn ? range->length / 2 : range->length;
  const std::vector<uint8_t> erased(length, 0xFF);
  size_t done = 0;
  while (done < erased.size()) {
    // pwrite uses absolute offsets and leaves the file position untouched.
    const ssize_t n = pwrite(fd, erased.data() + done, erased.size() - done, range->start + done);
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  if (step == PowerStep::kTorn) {
    errno = EIO;
    return -1;
  }
  return 0;
}

ssize_t StandInWrite(int fd, off_t size, const void* buffer, size_t length) {
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return -1;
  if (offset >= size) {
    errno = ENOSPC;
    return -1;
  }
  const PowerStep step = TakePowerStep();
  if (step == PowerStep::kCut) {
    errno = EIO;
    return -1;
  }
  // Clips the write at the end of the file: with a size of 0x10000, an offset of 0xFFF0 and 32
  // bytes, only 16 bytes are programmed.
  size_t count = std::min(length, static_cast<size_t>(size - offset));
  // A write cut short programs only its first bytes.
  if (step == PowerStep::kTorn) count /= 2;
  std::vector<uint8_t> cells(count);
  size_t have = 0;
  while (have < count) {
    const ssize_t n = pread(fd, cells.data() + have, count - have, offset + have);
    if (n <= 0) return -1;
    have += static_cast<size_t>(n);
  }
  // Programming NOR flash can only clear bits.
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  // 0xFF & 0x5A gives 0x5A, as when programming an erased cell; 0x0F & 0xF0 gives 0x00, the
  // corruption left by writing over cells that were not erased.
  for (size_t i = 0; i < count; ++i) cells[i] &= data[i];
  const ssize_t written = count == 0 ? 0 : pwrite(fd, cells.data(), count, offset);
  if (step == PowerStep::kTorn) {
    errno = EIO;
    return -1;
  }
  if (written <= 0) return -1;
  // pwrite did not move the position, so it is advanced here by the bytes written, as write()
  // would.
  if (lseek(fd, offset + written, SEEK_SET) < 0) return -1;
  return written;
}

ssize_t StandInRead(int fd, off_t size, void* buffer, size_t length) {
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return -1;
  // At or past the end, a read returns 0, as at end of file.
  if (offset >= size) return 0;
  return read(fd, buffer, std::min(length, static_cast<size_t>(size - offset)));
}

}  // namespace

int MtdDevice::Ioctl(int fd, unsigned long request, void* argument) {
  off_t size = 0;
  if (!IsStandIn(fd, &size)) return ioctl(fd, request, argument);
  switch (request) {
    case MEMGETINFO:
      return StandInInfo(size, static_cast<mtd_info_user*>(argument));
    case MEMERASE:
      return StandInErase(fd, size, static_cast<const erase_info_user*>(argument));
    case MEMUNLOCK:
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

ssize_t MtdDevice::Read(int fd, void* buffer, size_t length) {
  off_t size = 0;
  if (!IsStandIn(fd, &size)) return read(fd, buffer, length);
  return StandInRead(fd, size, buffer, length);
}

ssize_t MtdDevice::Write(int fd, const void* buffer, size_t length) {
  off_t size = 0;
  if (!IsStandIn(fd, &size)) return write(fd, buffer, length);
  return StandInWrite(fd, size, buffer, length);
}

// Every negative offset is stored as -1, the "none" value.
void MtdDevice::FailEraseAt(int64_t offset) { gFailEraseAt.store(offset < 0 ? -1 : offset); }

void MtdDevice::SetStandInEraseSize(uint32_t size) { gEraseSize.store(size == 0 ? kStandInEraseSize : size); }

uint32_t MtdDevice::StandInEraseSize() { return gEraseSize.load(); }

void MtdDevice::CutPowerAfter(int64_t steps) { gStepsBeforeCut.store(steps < 0 ? kNoCut : steps); }
