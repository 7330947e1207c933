// The SD card of the simulated board: the block-device stand-in file
// (<root>/dev/mmcblk0p1, its size the card's) carries a real FAT32 boot
// sector once formatted, so libblkid reports "vfat" as on the box, and, in
// its reserved sectors, the layout block the formatter and checker keep
// (the 72-byte layout record behind a magic). The card's files are the
// root's /mnt/sdcard folder; a mount is a line in the root's /proc/mounts
// (platform/mount_table.h).
#ifndef SIM_EXECUTOR_SIM_CARD_H_
#define SIM_EXECUTOR_SIM_CARD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main/kora/device/storage_layout_record.h"

class SimCard {
 public:
  static constexpr char kMountPoint[] = "/mnt/sdcard";
  static constexpr char kMountTable[] = "/proc/mounts";
  static constexpr uint32_t kSectorSize = 512;
  // The layout block: sector 8 (inside the 32 reserved sectors).
  static constexpr uint64_t kLayoutOffset = 8 * 512;
  static constexpr char kLayoutMagic[] = "KORALAYT";
  // The shares of the snapshot store and the driving data, percent of the
  // card, which the formatter lays out beside the recording directories.
  static constexpr double kSnapshotPercent = 1;
  static constexpr double kDrivingDataPercent = 2;
  static constexpr int kUploadFiles = 2;

  SimCard(std::string root, std::string device) : mRoot(std::move(root)), mDevice(std::move(device)) {}

  // Writes a FAT32 boot sector and FSInfo for the whole stand-in (cluster
  // size in sectors, label of up to 11 characters); the layout block is
  // cleared. False when the device cannot be written or is too small.
  bool FormatFat32(unsigned clusterSectors, const std::string& label, std::string* why);
  // Whether the device starts with a FAT32 boot sector.
  bool HasFat() const;
  // Rewrites the boot sector of a card whose layout block survived.
  bool RepairBootSector(std::string* why);

  std::optional<StorageLayoutRecord> ReadLayout() const;
  bool WriteLayout(const StorageLayoutRecord& record, std::string* why);

  // Empties the card's folder.
  void EraseFiles() const;
  // Creates the directories and the missing slot files of the six shares
  // (counts in the order NOR, EVT, DSM, SNP, FTP, DRV; FTP always holds its
  // two files). Slots are sparse, with a zero repair block, and hidden
  // (the FAT attribute's stand-in) but in DRV.
  bool LayOutSlots(const std::vector<int>& counts, uint32_t slotSize, std::string* why) const;
  // Whether NOR, EVT and DSM exist on the card.
  bool HasRecordingFolders() const;

  // The number of slots of `slotSize` that `percent` of the card holds.
  int ShareCount(double percent, uint32_t slotSize) const;
  // The card's size in bytes (the stand-in's size).
  uint64_t Size() const;
  const std::string& device() const { return mDevice; }
  std::string Folder() const { return mRoot + kMountPoint; }

 private:
  std::string mRoot;
  std::string mDevice;
};

#endif  // SIM_EXECUTOR_SIM_CARD_H_
