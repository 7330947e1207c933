// FaceIDManager: the store of the registered drivers' face IDs (at most
// 200), a list in memory in order of addition (position 1 the oldest).
//
// - Flash: the list as a dump (FaceIdDump) with a checksum byte at the start
//   of NAND partitions 1 and 2 of "/dev/nandg" (or "/dev/nandf"), read at
//   start-up from the first partition that holds a valid copy; without one,
//   the older archive-based store on "/dev/mtd2" is converted once (written
//   to NAND first, erased only afterwards).
// - Files: "faceid.bin" dumps for the SD card and the web front end, and
//   single-driver files (a dump of one entry, or an archive of one record).
// - The fleet link's drivers (ReadFaceIDFromStream).
//
// Every operation that reads or changes the list takes the store lock,
// waiting at most 2 s; without it, it prints "lock fail:" and changes
// nothing. Flash and file operations copy the list under the lock, do their
// I/O outside it and swap a list they read in under it; data from outside
// is checked in full before the list or the flash is touched.
#ifndef MAIN_KORA_FACEID_MANAGER_H_
#define MAIN_KORA_FACEID_MANAGER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/faceid/data_face_id.h"
#include "main/kora/faceid/face_id.h"
#include "main/kora/config/mtd_ctrl.h"
#include "main/kora/base/singleton.h"

class FaceIDManager : public Singleton<FaceIDManager> {
 public:
  static constexpr int kMaxFaces = 200;
  // Size of every dump buffer, and the largest dump file taken.
  static constexpr size_t kDumpBufferSize = 4194304;
  // Bytes written over each NAND partition by Erase.
  static constexpr size_t kEraseSize = 4194304;
  // Name characters kept of an archived record: at start-up, and on the
  // file and fleet paths.
  static constexpr size_t kStartupNameChars = 15;
  static constexpr size_t kImportNameChars = 10;
  // Name bytes kept of a driver delivered by the fleet link.
  static constexpr size_t kStreamNameBytes = 11;

  static constexpr const char* kSdFolder = "/mnt/sdcard/FACEID";
  static constexpr const char* kWebFolder = "/tmp/res/web";
  static constexpr const char* kDumpFileName = "faceid.bin";

  static constexpr std::chrono::milliseconds kLockWait{2000};

  // Looks for the NAND partitions (SearchNand).
  FaceIDManager();
  virtual ~FaceIDManager() = default;

  FaceIDManager(const FaceIDManager&) = delete;
  FaceIDManager& operator=(const FaceIDManager&) = delete;

  // --- List operations -------------------------------------------------------
  // The number of drivers (0 without the lock).
  int GetFaceIDSize();
  // Copies the driver at the 1-based `position`; a position outside 1..count
  // prints "wrong face id position" and gives false.
  bool GetFaceID(int position, _DataFaceID& out);
  // Appends a copy whose index is the count before and whose name is
  // terminated in its field. An empty name prints "AddFaceID name empty" and
  // becomes the first of "1 driver" .. "200 driver" that no driver bears.
  // A full store (200) refuses the record: callers delete the oldest first.
  bool AddFaceID(const _DataFaceID& record);
  // 0 removes every driver, 1..count that one; other positions give false.
  bool DeleteFaceID(int position);
  // Removes the oldest driver, if any.
  void DeleteFirstAddedFaceID();
  // Renames the driver at the 0-based `index` (at most 16 bytes of `name`,
  // the rest of the field zero); other indexes give false.
  bool RenameFaceID(int index, const char* name);
  // Whether a driver bears exactly this name.
  bool FindFaceIDName(const char* name);

  // --- Flash -----------------------------------------------------------------
  // Writes `length` dump bytes and their checksum byte from the start of
  // partition 1, then of partition 2. True only when both copies were
  // written in full (false without NAND).
  bool Write(const uint8_t* data, size_t length);
  // Reads the first valid copy (partition 1, then 2): both header words at
  // most 200, the entries and a matching checksum. `buffer` holds at least
  // kMaxDumpLength bytes; `length` receives 4 + 4116 x count.
  bool Read(uint8_t* buffer, size_t size, size_t* length);
  // Writes 4 MiB of zero bytes over each partition (an erased partition
  // reads as an empty store). True only when both were written.
  bool Erase();
  // Saves the list to both NAND partitions; an empty list as the header
  // 0, 0 and its checksum.
  bool WriteNewFaceID2Flash();
  // Prints "[ERR][faceid_manager.cxx:%d] Erase FaceID", erases NAND and
  // empties the list; the erase's result.
  bool ResetFaceID();
  // At start-up: the NAND dump; without a valid one, the older store is
  // converted (see CopyOldFaceID). False when neither could be read, or the
  // older store's archive was damaged (the records read before the damage
  // are loaded, the older store kept).
  bool ReadNewFaceIDFromFlash();

  // --- Dumps and files -------------------------------------------------------
  // The list as a dump into `buffer` of `size` bytes (wide: for the
  // algorithm); the length, or 0 with nothing written for an empty list or
  // a buffer too small.
  int FaceID2Dump(uint8_t* buffer, size_t size, bool wide);
  // Replaces the list by the dump's entries (count 0 changes nothing; a
  // count above 200 takes the first 200). A dump shorter than its entries is
  // refused: false, list unchanged.
  bool Dump2FaceID(const uint8_t* data, size_t size);
  // Writes the dump (no checksum) to `path`; an empty path means "faceid.bin"
  // in the SD card's "FACEID" folder (toSd; false without a card or folder)
  // or in the web folder (an old file removed first). The path used is
  // returned in `path`.
  bool WriteFaceID2File(std::string& path, bool toSd);
  // Writes the driver at the 0-based `index` as a single-driver file
  // "<dir>/<name>.bin": the name without white space, "/" and control bytes
  // made "_" (the file stays inside `dir`); `name` receives "<name>.bin".
  bool WriteFaceID2File(const std::string& dir, int index, std::string& name);
  // Replaces the list by a dump file or an archive file ("faceid.bin" on the
  // card for an empty path). False when the file cannot be opened, is larger
  // than 4 MiB, or is refused (list unchanged). The flash is not written.
  bool ReadFaceIDFromFile(std::string& path);
  // Takes one driver from a single-driver file (first header word 1) or an
  // archive of exactly one record: it replaces the driver at the 0-based
  // `index` when there is one, else it is appended (dropping the oldest at
  // 200). Refused files change nothing.
  bool ReadFaceIDFromFile(std::string& path, int index);
  // A driver (single-driver data) or an archive from the fleet link. Modes 0
  // and 2 replace the list (ResetFaceID), 1 and 3 add; 2 and 3 then save and
  // reboot. Data that is refused changes nothing: false.
  bool ReadFaceIDFromStream(const uint8_t* data, const char* name, int length, int mode);

  // --- The older store -----------------------------------------------------
  // Reads an archive into the archive-record list (at most the last 200
  // records); true only for a complete archive.
  bool String2FaceID(const uint8_t* data, size_t size);
  // Appends the archive records, converted, to the list (at most 200 kept),
  // writes the NAND copies and, only when that worked, erases the older
  // store. The write's result.
  bool CopyOldFaceID();
  // Reads an archive (complete, at least one record) and appends its records
  // (emptying the list first when `replace`), dropping the oldest at 200.
  bool CopyOldFaceIDFromStream(const uint8_t* data, size_t size, bool replace);

  // Set when the algorithm has asked for (and received) the face IDs.
  void SetRequestFlag(uint8_t flag) { mRequestFlag.store(flag); }
  uint8_t GetRequestFlag() const { return mRequestFlag.load(); }

  bool nandPresent() const { return mNandPresent; }
  const std::string& partition1() const { return mPartition1; }
  const std::string& partition2() const { return mPartition2; }

  // The largest valid NAND copy: 200 entries and the checksum byte.
  static constexpr size_t kMaxDumpLength = 4 + 4116 * kMaxFaces + 1;

 private:
  using StoreLock = C11Mutex<std::recursive_timed_mutex>;

  // A lock on the store after up to kLockWait; not owning (with the line
  // printed) after a time-out.
  std::unique_lock<StoreLock> LockStore();
  // The list, copied under the lock; false without the lock.
  bool Snapshot(std::vector<_DataFaceID>* faces);
  void SearchNand();
  bool HasName(const char* name) const;
  // Appends converted archive records under the lock.
  bool AppendArchiveRecords(const std::deque<FaceID>& records, bool replace, size_t nameChars);
  // Reads an archive for an import: complete, with at least one record.
  bool ReadImportArchive(const uint8_t* data, size_t size, std::deque<FaceID>* records, uint32_t* total);
  // One partition's copy into `buffer`.
  bool ReadPartition(const std::string& path, uint8_t* buffer, size_t size, size_t* length);

  std::deque<FaceID> mArchiveRecords;  // mStoreLock
  std::vector<_DataFaceID> mFaces;     // mStoreLock; position 1 is the oldest
  std::string mPartition1;             // empty when absent
  std::string mPartition2;
  bool mNandPresent = false;
  MTDCtrl mOldStore;
  StoreLock mStoreLock;
  std::atomic<uint8_t> mRequestFlag{0};
};

#endif  // MAIN_KORA_FACEID_MANAGER_H_
