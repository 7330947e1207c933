// The size and free space of the SD card's file system, as the recording
// storage and the card's checks read them. On the box: statfs of the mount
// point. On the simulated board (a path root is set) statfs would answer
// for the host's disk, so the card is measured from the root's own state:
// its size is the size of the node that the root's /proc/mounts names for
// the mount point (nothing mounted: 0), and its files fill it in the
// card's 64 KiB clusters (each file's apparent size rounded up).
#ifndef PLATFORM_CARD_SPACE_H_
#define PLATFORM_CARD_SPACE_H_

#include <cstdint>

class CardSpace {
 public:
  // The cluster of the card as the box's formatter lays it out (FAT32, 128
  // sectors of 512 bytes).
  static constexpr uint32_t kClusterBytes = 65536;

  struct Figures {
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;
    uint32_t blockSize = 0;
  };

  // The file system mounted at `mountPoint` (a device path such as
  // "/mnt/sdcard"); all zero when it cannot be measured.
  static Figures Of(const char* mountPoint);
};

#endif  // PLATFORM_CARD_SPACE_H_
