// DeviceSdcard: the board's SD card. Finds the card's block device, checks
// the card (identity, write protection, error count, file-system type,
// speed), checks, repairs or formats its file system with the box's own
// tools ("/kora7/bin/riduze", "/kora7/bin/dodaruz"), mounts it on
// "/mnt/sdcard" and reports one status code. Every mount, umount, move and
// tool call goes through the command runner, with each path shell-quoted;
// the recording layout itself belongs to RecordStorage.
//
// DeviceManager owns one and drives it from its start-up self-test and its
// SD-card callback; the service thread reads the card-detect file through
// a short-lived one. No thread of its own: the calls block their caller.
#ifndef MAIN_KORA_DEVICE_SDCARD_H_
#define MAIN_KORA_DEVICE_SDCARD_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_object.h"
#include "main/kora/base/device_string.h"
#include "main/kora/base/singleton.h"

class DeviceSdcard : public DeviceObject, public Singleton<DeviceSdcard> {
 public:
  // Status codes of Mount.
  enum Status : int {
    kMounted = 0,
    kPartitionError = 3,  // the mounted file system is smaller than 2000 MiB
    kNeedFormat = 4,
    kNoCard = 5,
    kBusy = 6,            // the mount point is busy
    kCardFault = 7,       // no node, too many errors, too slow, failed mount or read-back
    kReadOnly = 8,        // write-protected
  };
  // File-system types of getType.
  enum FsType : int { kVfat = 0, kExfat = 1, kExt2 = 2, kExt3 = 3, kExt4 = 4, kNtfs = 5, kOtherFs = 6 };

  static constexpr const char* kInsertPath = "/sys/devices/soc.0/1c0f000.sdmmc/sunxi_insert";
  static constexpr const char* kMountPoint = "/mnt/sdcard";
  static constexpr const char* kDisk = "/dev/mmcblk0";
  static constexpr const char* kSizePath = "/sys/block/mmcblk0/size";
  static constexpr const char* kCidPath = "/sys/block/mmcblk0/device/cid";
  static constexpr const char* kCsdPath = "/sys/block/mmcblk0/device/csd";
  static constexpr const char* kStorageConfig = "/tmp/storage.data";
  static constexpr const char* kCheckerReport = "/tmp/riduze.rpt";
  static constexpr const char* kFormatter = "/kora7/bin/dodaruz";
  static constexpr const char* kChecker = "/kora7/bin/riduze";
  static constexpr const char* kVolumeLabel = "KORA22";
  static constexpr size_t kCidLength = 32;
  // getType or a mount slower than this marks the card slow.
  static constexpr long kSlowMs = 20000;
  static constexpr long long kMinimumMib = 2000;

  // Sleeps on `clock` (the waits between the tools' steps).
  explicit DeviceSdcard(const Clock& clock = Clock::System());
  ~DeviceSdcard() override;

  DeviceSdcard(const DeviceSdcard&) = delete;
  DeviceSdcard& operator=(const DeviceSdcard&) = delete;

  int OnCreate() override;

  // Finds the card's node when none is set yet (partitions 4 down to 1 of
  // /dev/mmcblk0, then the disk) and whether the node exists.
  bool Exist();
  // Stores the node; when it exists, the card size from the sector count.
  void setDevice(const char* path);
  const DeviceString& GetDevice() const { return mDevice; }
  uint64_t GetSize() const { return mSize; }
  // The "TYPE" tag of the node from libblkid (FsType).
  int getType();
  // The mounted card's free and total space in MiB (CardSpace); the block
  // size when asked.
  void Capacity(long long* freeMib, long long* totalMib, int* blockSize);
  // True when an update package lies on the card (mounting it when vfat).
  bool FirmwareCheck();
  // The layout record for the formatter in /tmp/storage.data.
  void SetStorageConfig();
  // The same for a card of `cardBytes` bytes (also the board's layout
  // program's, which formats a card as a first start would).
  static void WriteStorageConfig(uint64_t cardBytes);
  // Whether a line of /proc/mounts contains `needle`.
  bool IsMount(const char* needle);
  // Unmounts the card when mounted; the umount result (0: nothing mounted).
  int Unmount();
  // Moves the vehicle profile and the face-ID folder off the card to /tmp
  // (mounting the card for it when needed), and back.
  void Checkbackupfile();
  void Checkrestorefile();
  // Zeroes the driving-data index at the start of /dev/nandg3 (or nandf3).
  void ResetDRVHeader();
  // The card's write protection from its CSD register.
  bool CheckReadOnly();
  // 32 characters of the CID register into `out` (at least 33 bytes).
  bool GetCID(char* out);
  // True when this card has failed more than twice before; a new card is
  // remembered by the first 31 characters of its CID, which the settings
  // keep (its error count starts again at 0).
  bool CheckSDErr();
  // Writes, remounts and reads back a test file: 0, or -1.
  int SD_WRTest();
  // Whether a card sits in the slot: the last character of the card-detect
  // file's first line is 1. A missing or empty file reads as no card.
  bool GetSDdetected();
  // Formats the card (mounting it afterwards when `mount`): 0, -1 failure,
  // -2 no card.
  int Format(bool mount);
  // Checks the card's file system and layout: 0 consistent, 1 otherwise.
  int Fsck();
  // Checks, repairs and mounts the card: a Status.
  int Mount();

  // mount of the card's node on the mount point; false with the tool's
  // first line in `error`. The recording storage mounts a card it has just
  // laid out with it.
  bool MountVfat(bool readOnly, std::string* error);

  bool IsSlow() const { return mSlow; }
  bool NeedsFormat() const { return mNeedFormat; }
  // The process-wide "repair tried" flag (tests start each case afresh).
  static void ResetRepairAttempted() { sRepairAttempted.store(false); }

 private:
  // Runs a formatted command through the command runner; its output lines
  // in `lines` (when given). False when the runner failed.
  bool RunCommand(std::vector<std::string>* lines, std::chrono::milliseconds timeout, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void MoveIfPresent(const char* from, const char* to, bool directory);
  // The vehicle profile and the face-ID folder between the card and /tmp,
  // mounting the card for it when needed.
  void MoveUserFiles(bool toCard, const char* mountFailure);
  std::string Resolved(const char* devicePath) const;

  const Clock& mClock;
  uint64_t mSize = 0;
  DeviceString mDevice;
  bool mSlow = false;
  bool mNeedFormat = false;

  static std::atomic<bool> sRepairAttempted;
};

#endif  // MAIN_KORA_DEVICE_SDCARD_H_
