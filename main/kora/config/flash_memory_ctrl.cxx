/*
 * Performs the flash accesses for one MTD node through MtdDevice. Reads and writes go in pieces of
 * at most kChunkSize, and erases go one erase block at a time, each trying an unlock first. A
 * descriptor of 0 means "not open" everywhere, which is why OpenFlash never returns it and
 * CloseFlash skips it.
 */
#include "main/kora/config/flash_memory_ctrl.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "main/kora/base/device_debug.h"
#include "platform/mtd_device.h"
#include "platform/path_root.h"

// Compilation stops if the MTD header defines request codes other than the ones the device layer
// is built for.
static_assert(MEMGETINFO == 0x80204d01, "MEMGETINFO request number");
static_assert(MEMERASE == 0x40084d02, "MEMERASE request number");
static_assert(MEMUNLOCK == 0x40084d06, "MEMUNLOCK request number");

int FlashMemoryCtrl::OpenFlash(const char* path) {
  int fd = open(PathRoot::Resolve(path).c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  // The process can get descriptor 0 when standard input is closed, and that value would then be
  // taken for "not open".
  if (fd == 0) {
    // Descriptor 0 means "not open" to the callers: move it out of the way.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    // If the duplication fails, moved is -1, so the caller gets a negative value and descriptor 0
    // is still closed.
    close(fd);
    fd = moved;
  }
  return fd;
}

// Loops because one driver call may transfer less than requested. A return of 0 or less (an error,
// or the end of the device) stops the read with false, and `buf` may then be partly filled.
bool FlashMemoryCtrl::ReadFlash(unsigned fd, unsigned char* buf, unsigned offset, unsigned len) {
  if (lseek(static_cast<int>(fd), offset, SEEK_SET) < 0) {
    DeviceDebug::Print(DeviceDebug::White, "lseek / read failed\n%s\n", "");
    return false;
  }
  unsigned done = 0;
  while (done < len) {
    const unsigned chunk = std::min(len - done, kChunkSize);
    const ssize_t n = MtdDevice::Read(static_cast<int>(fd), buf + done, chunk);
    if (n <= 0) return false;
    done += static_cast<unsigned>(n);
  }
  return true;
}

// Same chunked loop as ReadFlash; the success line prints the offset and the length actually
// requested.
bool FlashMemoryCtrl::WriteFlash(unsigned fd, unsigned char* buf, unsigned offset, unsigned len) {
  if (lseek(static_cast<int>(fd), offset, SEEK_SET) < 0) {
    DeviceDebug::Print(DeviceDebug::White, "lseek / write failed at offset %d\n%s\n", static_cast<int>(offset), "");
    return false;
  }
  unsigned done = 0;
  while (done < len) {
    const unsigned chunk = std::min(len - done, kChunkSize);
    const ssize_t n = MtdDevice::Write(static_cast<int>(fd), buf + done, chunk);
    if (n <= 0) return false;
    done += static_cast<unsigned>(n);
  }
  DeviceDebug::Print(DeviceDebug::White, "writing 0x%x 0x%x\n%s\n", offset, len, "");
  return true;
}

bool FlashMemoryCtrl::EraseFlash(unsigned fd, unsigned erasesize, unsigned start, unsigned len) {
  // A zero erase size is rejected first, so the modulo checks never divide by zero. For example,
  // erasesize 0x10000, start 0x8000 is refused.
  if (erasesize == 0 || start % erasesize != 0 || len % erasesize != 0) {
    DeviceDebug::Print(DeviceDebug::White, "mtd erase needs to be block aligned\n%s\n", "");
    return false;
  }
  // The 64-bit counter keeps start + len from wrapping when the range ends at the top of a 32-bit
  // offset.
  for (unsigned long long block = start; block < static_cast<unsigned long long>(start) + len; block += erasesize) {
    const unsigned offset = static_cast<unsigned>(block);
    DeviceDebug::Print(DeviceDebug::White, "erasing 0x%x 0x%x\n%s\n", offset, erasesize, "");
    erase_info_user range = {offset, erasesize};
    MtdDevice::Ioctl(static_cast<int>(fd), MEMUNLOCK, &range);  // a locked block shows in MEMERASE
    // The range is set again so that the erase gets the intended block whatever the unlock call
    // left in the structure.
    range = {offset, erasesize};
    if (MtdDevice::Ioctl(static_cast<int>(fd), MEMERASE, &range) != 0) {
      DeviceDebug::Print(DeviceDebug::White, "Failed to erase block at 0x%x\n%s\n", offset, "");
      return false;
    }
  }
  return true;
}

void FlashMemoryCtrl::CloseFlash(unsigned fd) {
  if (fd != 0) close(static_cast<int>(fd));
}
