// RecordStorage: the recording layout of the SD card. The card holds six
// directories, each with a share of the card; the recording directories are
// filled with pre-allocated 40 MiB slot files. A recording never creates a
// file: it takes over the oldest file of its directory, renames it after the
// recording's first packet and writes the slot's repair block, which lets
// the next mount give slots their names back after a power loss.
//
// One table of the six directories (path, slot size, share, capacity, used,
// free and the file list in ascending name order) lives for the process;
// one mutex guards it and the per-directory slot counters, since the
// recorder changes the lists while the fleet threads read them.
#ifndef MAIN_KORA_RECORD_STORAGE_H_
#define MAIN_KORA_RECORD_STORAGE_H_

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "main/kora/base/device_object.h"
#include "main/kora/base/singleton.h"
#include "main/kora/record/file_repair_info.h"

enum __record_type : int {
  RECORD_TYPE_NOR = 0,  // continuous recording
  RECORD_TYPE_EVT = 1,  // event clips
  RECORD_TYPE_DSM = 2,  // driver-monitoring clips
  RECORD_TYPE_SNP = 3,  // snapshot store
  RECORD_TYPE_FTP = 4,  // upload staging
  RECORD_TYPE_DRV = 5,  // driving data
  RECORD_TYPE_COUNT = 6,
};

// One listed file of a directory.
struct _file_info_type {
  char name[128];     // without the directory
  uint32_t start;     // seconds since the epoch from the name; 0 for slots
  uint32_t size;      // bytes
  uint8_t complete;   // 1 closed, 0 while it is being recorded
};

// One row of the directory table.
struct RecordDirectory {
  char path[128];
  uint32_t fileSize;  // bytes of one slot file
  double share;       // percent of the card
  uint64_t capacity;  // bytes: the directory's share of the card
  uint64_t used;
  uint64_t free;
  std::vector<_file_info_type> files;  // ascending by name
};

class RecordStorage : public DeviceObject, public Singleton<RecordStorage> {
 public:
  static constexpr uint32_t kSlotFileSize = 41943040;  // 40 MiB
  // The last 64 KiB of a slot file hold its repair block; a recording uses
  // the bytes before it.
  static constexpr uint32_t kRepairBlockSize = 65536;
  static constexpr uint32_t kRepairBlockOffset = kSlotFileSize - kRepairBlockSize;
  // Where a slot's repair block starts: its last 64 KiB.
  static constexpr uint32_t kRepairOffset = kSlotFileSize - _file_repair_info::kBlockSize;
  static constexpr int kRatioPresets = 11;
  static constexpr size_t kPathSize = 128;
  static constexpr const char* kMountPoint = "/mnt/sdcard";
  // A slot file's name ("00000000_000012.dat"); six digits after the
  // underscore give its index.
  static constexpr const char* kSlotPattern = "00000000+_[0-9]{6}.[a-zA-Z0-9]{3}$";
  // Names that are never recordings (slots); extraction skips them.
  static constexpr const char* kNonRecordingPattern = "^[0-9]{8}+_[0-9]{6}\\.[a-zA-Z0-9]{3}$";

  RecordStorage();
  ~RecordStorage() override;

  RecordStorage(const RecordStorage&) = delete;
  RecordStorage& operator=(const RecordStorage&) = delete;

  // The NOR, EVT and DSM shares from the preset of the current
  // "RecordRatio" (92 % of the preset's percentages); SNP, FTP and DRV keep
  // theirs. A value outside 0..10 leaves the shares as they are.
  static void SetStorageRatio();
  static uint8_t GetStorageRatio();
  // Stores share x capacity (FTP: two slot files) as the directory's
  // capacity and returns the number of slot files that fit.
  static int GetMaxFileCount(uint64_t cardCapacity, __record_type dir);

  // The recorder's start-up check: saves the user files on the card, lays
  // the card out when a directory is missing (formatting it), scans or
  // fills every directory and puts the user files back. 1 when the card was
  // formatted now, 0 when it was laid out already.
  int CreateFileList();
  // Formats and lays out the card when any of the six directories is
  // missing, then mounts it: 1; 0 when all are there.
  int CreateDirList();
  // Creates each missing slot file of `dir` (sparse, zero repair block,
  // hidden but in DRV), then scans the directory.
  void GenDummyFile(__record_type dir);
  // The slot file name of `dir` with index `index` ("00000000_000012.dat",
  // "SNP_Storage_000003.dat", "FTP_Storage_new.dat", "data_00002.drv").
  static std::string SlotFileName(__record_type dir, int index);

  // Rebuilds one directory's list (regular files, by name) and its
  // capacity, used and free figures. 1.
  int ScanDirectory(__record_type dir);
  // Takes over the oldest file of `dir` for a new recording tagged `tag`:
  // renamed after the first packet's time, its repair block written, listed
  // last as incomplete. Writes the new path (device path, under 128
  // characters) into `path` and returns 1; 0 when nothing can be taken.
  uint32_t GetOverWriteFile(__record_type dir, char* path, const char* tag);
  // The name of a new recording of `dir` ("20250101_120000_NOR.mp4") into
  // `name` (128 bytes): the time of the head packet of the queue that fills
  // it, advanced a second at a time while that name is taken.
  void GetFileName(__record_type dir, char* name, const char* tag);
  // Marks the recording `name` of `dir` complete.
  void WriteFileDone(__record_type dir, const char* name);
  // Start time of the normal recording taken over last.
  long GetCurRecordTime() const;

  // The repair pass at mount: GenRepairFile of NOR, EVT, DSM, SNP and FTP
  // (and DRV with the companion-camera link on), then the user files are
  // put back. 1.
  int RepairSdcard();
  // Repairs one directory after a power loss: every recording whose repair
  // block is ours (this directory, share and card) gets its recorded name
  // back, every other non-slot file of NOR, EVT and DSM is deleted, and each
  // slot index that no file holds gets its slot file again. The list is
  // cleared for the next scan.
  void GenRepairFile(__record_type dir);

  // Extraction for the fleet back-ends. Paths are device paths; each result
  // is the size of the file made, 0 when nothing was made.
  // One MJPEG picture of the normal recording that holds `time`; never of
  // the file being recorded.
  int GetSnapshotFile(long time, char* out);
  // The video of `dir` (NOR, EVT or DSM) from `begin` to `end`, seconds
  // since the epoch, as one MP4 file: pieces of the finished recordings it
  // overlaps (the file being recorded left out), joined. begin >= end logs
  // "period error".
  int GetPlayBackFile(long begin, long end, char* out, int dir);
  // The same over the driver-monitoring clips, which are 30 s long.
  int GetDSMPlayBackFile(long begin, long end, char* out);
  // Whole seconds of the card file's video stream (ffprobe); 0 without one.
  static int GetMP4duration(const char* path);
  // Copies `src` from `ss` seconds on into the MP4 file `dst`: up to `es`
  // when `last`, else to its end. 1, 0 on failure.
  static int GetExtractMP4(const char* src, int ss, int es, const char* dst, bool last);

  // A copy of one directory's list, taken under the table's lock.
  std::vector<_file_info_type> FileList(__record_type dir) const;

  // Start time in a recording's name (local "YYYYMMDD_HHMMSS"); 0 for names
  // beginning "00000000" and for names without a date.
  static time_t GetFileStartTime(const char* name);
  // 1 when the extended, case-insensitive expression matches `text`.
  static int StrPatternMatch(const char* pattern, const char* text);
  // The slot index of a slot file's name, else -1.
  static int SlotIndexOf(const char* name);
  // The card's CID text (first 32 characters), "NONE" without one; `out`
  // holds _file_repair_info::kCidSize bytes.
  static void GetStorageCID(char* out);
  // The hidden FAT attribute of an open file.
  static int setHideFile(int fd, bool hide);
  static int isHideFile(int fd);

  // Renames the card file `oldPath` to `newPath` (device paths): 0, -1
  // when the old one does not exist or the rename failed.
  int SetOverWriteFile(const char* oldPath, const char* newPath);
  // Writes `info`'s block into the file it names (its directory path and
  // name): 1, 0 on failure.
  int SetFileRepairInfo(const _file_repair_info& info);
  // Reads the block of the card file `path` (device path): 1 when valid.
  int GetFileRepairInfo(const char* path, _file_repair_info* info);
  // Writes the repair block of a file just taken over; `slot` is the slot
  // index it had, -1 for an old recording. 1, 0 on failure.
  int SetFileRepairInfoFileInfo(__record_type dir, const _file_info_type& entry, int slot);
  // Overwrites the repair block of the open slot file with zeros. 1, 0.
  int ResetFileRepairInfo(int fd);

  // The directory table, indexed by __record_type, and the lock that
  // guards it.
  static RecordDirectory dirs_[RECORD_TYPE_COUNT];
  static std::mutex& TableMutex();

 private:
  static constexpr uint32_t kNoSlot = 0xFFFFFFFF;

  // Creates the slot file `devicePath`: reserved, hidden unless `visible`,
  // 40 MiB long with a zero repair block. False when it cannot be written.
  bool CreateSlotFile(const std::string& devicePath, bool visible);
  // Renames a card file back to the name its repair block records and gives
  // it the hidden attribute a slot name has. False when it stayed.
  bool RestoreName(const std::string& devicePath, const std::string& folder, const char* name);
  static int SlotCountLocked(uint64_t cardCapacity, __record_type dir);
  static uint64_t CardCapacity();
  static void SettleFree(RecordDirectory& row);
  static bool Listed(const RecordDirectory& row, const char* name);
  void GetFileNameLocked(__record_type dir, char* name, const char* tag);
  int SetFileRepairInfoFileInfoLocked(__record_type dir, const _file_info_type& entry, int slot);

  // Last slot number written per directory (kNoSlot: none yet).
  uint32_t mLastSlot[RECORD_TYPE_COUNT];
  std::atomic<long> mCurRecordTime{0};
};

#endif  // MAIN_KORA_RECORD_STORAGE_H_
