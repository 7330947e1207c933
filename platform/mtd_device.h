// The calls FlashMemoryCtrl makes on an MTD partition node (/dev/mtdN):
// ioctl, read and write. On a character device they are the kernel's calls.
// On a regular file (the simulated board and the tests keep the partitions
// as files under the board root) they behave as NOR flash does:
//   MEMGETINFO  size of the file, erase size kStandInEraseSize (4 KiB
//               sectors, as a SPI NOR chip erases them; or the one a test
//               set);
//   MEMERASE    fills the block-aligned range with 0xFF;
//   MEMUNLOCK   does nothing;
//   write       ANDs the data into the bytes already there (writing over
//               bytes that were not erased shows as corrupt data);
//   read/write  never go past the end of the file.
#ifndef PLATFORM_MTD_DEVICE_H_
#define PLATFORM_MTD_DEVICE_H_

#include <sys/types.h>

#include <cstdint>

class MtdDevice {
 public:
  static constexpr uint32_t kStandInEraseSize = 0x1000;

  static int Ioctl(int fd, unsigned long request, void* argument);
  static ssize_t Read(int fd, void* buffer, size_t length);
  static ssize_t Write(int fd, const void* buffer, size_t length);

  // For tests of failure paths: MEMERASE on a stand-in file fails with EIO
  // for the erase block that holds `offset`; a negative offset clears it.
  static void FailEraseAt(int64_t offset);

  // For tests of other flash chips: the erase size of the stand-in files
  // (0 restores kStandInEraseSize).
  static void SetStandInEraseSize(uint32_t size);
  static uint32_t StandInEraseSize();

  // For tests of a power cut: the stand-in files take `steps` more erases
  // and writes (one MEMERASE or one write call each); the one after them
  // is cut half-way (the first half of its bytes erased or programmed) and
  // from then on every erase and write fails with EIO, as on a box whose
  // power went. A negative count restores the power.
  static void CutPowerAfter(int64_t steps);
};

#endif  // PLATFORM_MTD_DEVICE_H_
