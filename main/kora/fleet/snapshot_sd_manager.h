// SnapshotSDManager: the SD-card snapshot store, a ring of SNP_FILE records
// over the storage files "/mnt/sdcard/SNP/SNP_Storage_%06d.dat" that the
// card's formatter lays out (40 MiB each). A store position is a byte
// offset in the files laid end to end; the ring runs from position 25 (after
// the 11-byte header "HPNS" and the 14-byte file information "FPNS" at the
// start of file 000000) to the capacity and wraps back to 25.
//
// The recorder's start calls initSnp and, when it fails, clearStorage; the
// FMS back-end writes records (writeSnp), and sends and deletes the oldest
// (readSnp, delSnp). A record never overwrites an unread one: the oldest
// are deleted until it fits, and a record larger than the ring is refused.
// Every operation holds the store's lock from start to end.
#ifndef MAIN_KORA_FLEET_SNAPSHOT_SD_MANAGER_H_
#define MAIN_KORA_FLEET_SNAPSHOT_SD_MANAGER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "main/kora/base/singleton.h"
#include "main/kora/fleet/snp_file.h"

class SnapshotSDManager : public Singleton<SnapshotSDManager> {
 public:
  static constexpr const char* kDirectory = "/mnt/sdcard/SNP/";
  static constexpr uint32_t kFileSize = 41943040;
  static constexpr uint32_t kFirstRecord = 25;
  static constexpr uint16_t kMaxRecords = 800;
  static constexpr uint8_t kVersion = 2;
  // Records of a JPEG of at most 1 MiB in 128-byte pieces.
  static constexpr uint32_t kMaxBlocks = 8192;
  // Positions are 32-bit: files beyond this many are not used.
  static constexpr uint32_t kMaxFiles = 102;

  SnapshotSDManager() = default;
  virtual ~SnapshotSDManager() = default;

  SnapshotSDManager(const SnapshotSDManager&) = delete;
  SnapshotSDManager& operator=(const SnapshotSDManager&) = delete;

  // Reads the header and the file information; true (and ready) when they
  // describe this card's files and "FMSFormat" (version 1, or 2 with the
  // current format) with positions inside the ring and at most 800 records.
  bool initSnp();
  bool initSnp(int fmsFormat);
  // Writes a fresh header and an empty ring; true (and ready) when both
  // were written.
  bool clearStorage();
  bool clearStorage(int fmsFormat);

  bool getSDState() const;
  // Records stored (0 when not ready).
  int getSnpTotalCount() const;

  // Appends a record (its sum is computed here).
  bool writeSnp(SNP_FILE* record);
  // The oldest record (the read position stays).
  bool readSnp(SNP_FILE* record);
  // Drops the oldest record: the read position moves past it and its bytes
  // are zeroed.
  bool delSnp();

  // Position -> (file index, offset in that file); a position at or beyond
  // the capacity wraps to position - capacity + 25.
  std::pair<uint32_t, uint32_t> convertOffSet(uint64_t position) const;
  // Entries of the directory whose names hold "SNP_Storage_".
  int calStorageCount() const;

  // The store's positions as last read or written.
  uint32_t writePosition() const;
  uint32_t readPosition() const;

 private:
  struct FileInfo {
    uint32_t writePos = kFirstRecord;
    uint32_t readPos = kFirstRecord;
    uint16_t count = 0;
  };

  uint64_t CapacityLocked() const { return static_cast<uint64_t>(mFileCount) * kFileSize; }
  uint64_t RingSpanLocked() const { return CapacityLocked() - kFirstRecord; }
  uint64_t UsedLocked() const;
  // Reads or writes `length` bytes of the ring from `position` (wrapping).
  bool TransferLocked(uint64_t position, uint8_t* data, size_t length, bool write) const;
  // The oldest record's block count and stored size, checked against the
  // descriptor and what the store holds.
  bool OldestSizeLocked(uint32_t* blocks, size_t* size) const;
  bool ReadOldestLocked(SNP_FILE* record) const;
  bool DeleteOldestLocked();
  bool SaveFileInfoLocked() const;
  bool WriteHeaderLocked(int fmsFormat) const;
  bool ClearLocked(int fmsFormat);
  std::string FilePath(uint32_t index) const;
  uint32_t Advance(uint32_t position, uint64_t length) const;

  mutable std::mutex mLock;
  uint32_t mFileCount = 0;
  int mFormat = 0;
  FileInfo mInfo;
  bool mReady = false;
  std::vector<uint8_t> mWriteBuffer;
};

#endif  // MAIN_KORA_FLEET_SNAPSHOT_SD_MANAGER_H_
