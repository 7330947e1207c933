// DRVRecord (thread "DRVRecordTh"): the writer of the driving-data log. It
// queues the collector's 120-byte records (ten a second) and appends them to
// the current DRV file of the card; one recording period (RecStart to
// RecStop) is one block. The index at the start of NAND partition 3 says
// where the next period's block goes, so that consecutive power cycles fill
// one file until it holds 56 blocks or is full, then the next file, wrapping
// after the last.
//
// Crash safety: the block is committed (file data synced, block header and
// table updated, index written) after its first record and every 10 s of
// the steady clock while it is open, and at its close; a power cut loses
// the records since the last commit, never an earlier block.
//
// All file work happens on the writer's thread or in RecStop, under the
// object's mutex; the thread releases it while it waits for records.
#ifndef MAIN_KORA_RECORD_DRV_RECORD_H_
#define MAIN_KORA_RECORD_DRV_RECORD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/outage_log.h"
#include "main/kora/base/singleton.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/record/drv_format.h"
#include "main/kora/record/record_rbuffer.h"

class DRVRecord : public DeviceThread, public Singleton<DRVRecord> {
 public:
  static constexpr char kDirectory[] = "/mnt/sdcard/DRV";
  static constexpr char kIndexDevice[] = "/dev/nandg3";
  static constexpr char kIndexFallbackDevice[] = "/dev/nandf3";
  static constexpr unsigned kQueueSlots = 10;
  static constexpr std::chrono::seconds kCheckpointPeriod{10};

  DRVRecord();
  // With the clock that paces the commits (tests drive it).
  explicit DRVRecord(const Clock& clock);
  ~DRVRecord() override;

  DRVRecord(const DRVRecord&) = delete;
  DRVRecord& operator=(const DRVRecord&) = delete;

  int OnCreate() override;
  // Stops recording (RecStop) and ends the thread.
  void OnDestroy() override;
  void Run() override;

  // Counts the card's DRV files, reads the index and starts recording.
  void RecStart();
  // Writes the queued records that still fit, closes the block and the file
  // and stops recording; the thread leaves its loop. Nothing touches the
  // file afterwards.
  void RecStop();
  // Queues a copy of one record (its bytes and sample time) while
  // recording; a full queue drops it.
  void DRVPut(__vbuffer_type* rec);

  // For tests and the account: where the writer stands.
  struct Position {
    uint32_t file;
    uint32_t position;
    uint32_t blocks;
    bool open;
  };
  Position CurrentPosition();
  int Queued() { return mQueue.Size(); }

 private:
  // The index: read into the members (defaults when unusable).
  void GetIdxInfo();
  // Writes the index of the open block: its file, the write position, the
  // block count with this block; syncs the partition.
  void SetIdxInfo();
  bool FileOpen();
  bool FileWriteReady(const __vbuffer_type& rec) const;
  void FileWrite(const __vbuffer_type& rec);
  bool WriteStartPosInfo(const __vbuffer_type& rec);
  bool WriteEndPosInfo();
  void FileClose();
  void MakeMainHeader(drvformat::_drv_main_t* main);

  void RecStopLocked();
  // Steps 1-4 for the queued records (mMutex held).
  void WriteQueued();
  // Syncs the file, updates the block header and table, writes the index.
  void Checkpoint();
  bool WriteAt(const void* data, size_t length, uint32_t offset);
  std::string IndexDevicePath() const;
  std::string FilePath(uint32_t index) const;
  int CountDataFiles() const;

  const Clock& mClock;
  std::mutex mMutex;
  std::condition_variable mWake;
  std::atomic<bool> mRecRunning{true};  // cleared for good by RecStop
  std::atomic<bool> mRecording{false};
  RecordRBuffer mQueue;

  // mMutex
  uint32_t mFileIndex = 0;
  uint32_t mBlockCount = 0;
  bool mDirPresent = false;
  bool mFreshFile = false;
  UniqueFd mFd;
  bool mBlockStartPending = true;
  uint32_t mDataCount = 0;
  uint32_t mWritePos = drvformat::kBlocksOffset;
  uint32_t mBlockPos = drvformat::kBlocksOffset;
  uint32_t mRecycleMax = 0;
  uint64_t mFirstMs = 0;
  uint64_t mLastMs = 0;
  drvformat::DrvTime mBlockStart;
  std::optional<Clock::SteadyTime> mLastCheckpoint;  // of the open block
  uint32_t mCommittedCount = 0;                      // records the last commit counted
  std::optional<Clock::SteadyTime> mLastWriteFailLog;
  OutageLog mOpenOutage;
};

#endif  // MAIN_KORA_RECORD_DRV_RECORD_H_
