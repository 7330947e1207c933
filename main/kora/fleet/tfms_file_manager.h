// TFMSFileManager: the Teltonika back-end's files on the SD card. Here the
// event index "/mnt/sdcard/evt.info" that the warnings write (through
// Neighbours) and the unit reads (0x7C/0x7E): a u32 count, then that many
// 31-byte records (evt_info_data) in order of writing.
//
// The index is card input: a count above the records the file holds is
// taken as those records (logged), a file under 4 bytes as empty. Removing
// the oldest record writes a new index beside the old one and renames it
// over, so a power cut leaves one whole index. One lock guards the file.
//
// Its thread ("TFMSFile", started by the back-end) runs the file jobs every
// 100 ms, in order: 1 a live picture, 2 a picture of the recordings, 3 a
// video cut from the recordings (each then uploaded by TFMSTransfers, or
// its request refused), 4 the firmware and 5 the vehicle profile a
// download brought (installed, then a reboot).
#ifndef MAIN_KORA_TFMS_FILE_MANAGER_H_
#define MAIN_KORA_TFMS_FILE_MANAGER_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/fleet/tpacket.h"

class TFMSTransfers;

// One record of the event index, as stored.
struct evt_info_data {
  static constexpr size_t kSize = 31;
  static constexpr size_t kNameSize = 10;

  uint16_t number = 0;     // the count when it was written
  uint8_t eventBit = 0;    // 1, 2, 4, 8, 16, 32 or 64
  uint64_t timeMs = 0;     // milliseconds since 1970
  int32_t latitude = 0;    // degrees × 10000
  int32_t longitude = 0;
  uint8_t speed = 0;       // in `speedUnit`
  uint8_t speedUnit = 0;   // the "Type" setting of "Speed"
  std::array<char, kNameSize> name{};

  // The 31 stored bytes (numbers little-endian, the position big-endian).
  void Store(uint8_t* out) const;
  static evt_info_data Load(const uint8_t* in);
};

class TFMSFileManager : public DeviceThread, public Singleton<TFMSFileManager> {
 public:
  static constexpr const char* kEvtInfoPath = "/mnt/sdcard/evt.info";
  static constexpr int kUnknownDriver = 64;
  static constexpr std::chrono::milliseconds kCycle{100};
  static constexpr std::chrono::milliseconds kLivePictureWait{500};

  enum Job : int { kLivePicture = 1, kRecordedPicture = 2, kRecordedVideo = 3, kFirmware = 4, kProfile = 5 };

  explicit TFMSFileManager(const Clock& clock = Clock::System());
  ~TFMSFileManager() override;

  TFMSFileManager(const TFMSFileManager&) = delete;
  TFMSFileManager& operator=(const TFMSFileManager&) = delete;

  // Appends a record of `kind` stamped `timeMs` (milliseconds since the
  // epoch) while recording runs, with the board's position, speed and
  // driver. The warnings' entry.
  static void WitreEvtInfo(int kind, unsigned long long timeMs);

  // The record at `index` into `out`: 1 when the index holds one, else 0.
  int ReadEvtInfo(int index, evt_info_data* out);
  // Removes the oldest record: 1, or 0 when there is none.
  int RemoveEvtInfo();
  // The records the index holds.
  int ReadTotalCount();

  // Appends `record` (its running number set to the count): false when the
  // file cannot be written.
  bool AppendEvtInfo(evt_info_data record);

  // The transfers the jobs hand their files to (the back-end's; null: none).
  void SetTransfers(TFMSTransfers* transfers);
  // The job list, first in first out.
  void setFileCommand(int job);
  int getFileCommand(int* job);
  // A request to remember with its job: 0x96 (a picture at its time, a
  // negative one ignored), 0x97 (a live picture now), 0x7F (a video while
  // recording runs). False when nothing was queued.
  bool setSnapshotInfo(const TPacket* packet);
  bool setVideoInfo(const TPacket* packet);
  // A finished download's install job, answered to its request.
  void QueueInstall(int job, uint16_t id, uint8_t command);

  int OnCreate() override;
  void Run() override;
  void Stop();
  // Runs the queued jobs now (the thread's cycle).
  void RunJobs();

 private:
  struct FileJob {
    int job = 0;
    uint16_t id = 0;
    uint8_t command = 0;
    long long timeMs = 0;
    int durationSec = 0;
  };

  // The count the file can back (lock held); -1 when it cannot be read.
  long CountLocked(int fd);
  void Queue(const FileJob& job);
  void RunJob(const FileJob& job);
  void LivePicture(const FileJob& job);
  void RecordedPicture(const FileJob& job);
  void RecordedVideo(const FileJob& job);
  void Install(const FileJob& job);

  const Clock& mClock;
  std::mutex mLock;
  std::mutex mJobLock;
  std::deque<FileJob> mJobs;
  TFMSTransfers* mTransfers = nullptr;
  std::mutex mWakeLock;
  std::condition_variable mWake;
};

#endif  // MAIN_KORA_TFMS_FILE_MANAGER_H_
