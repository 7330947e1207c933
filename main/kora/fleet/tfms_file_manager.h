// TFMSFileManager: the Teltonika back-end's files on the SD card. Here the
// event index "/mnt/sdcard/evt.info" that the warnings write (through
// Neighbours) and the unit reads (0x7C/0x7E): a u32 count, then that many
// 31-byte records (evt_info_data) in order of writing.
//
// The index is card input: a count above the records the file holds is
// taken as those records (logged), a file under 4 bytes as empty. Removing
// the oldest record writes a new index beside the old one and renames it
// over, so a power cut leaves one whole index. One lock guards the file.
#ifndef MAIN_KORA_TFMS_FILE_MANAGER_H_
#define MAIN_KORA_TFMS_FILE_MANAGER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "main/kora/base/singleton.h"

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

class TFMSFileManager : public Singleton<TFMSFileManager> {
 public:
  static constexpr const char* kEvtInfoPath = "/mnt/sdcard/evt.info";
  static constexpr int kUnknownDriver = 64;

  TFMSFileManager() = default;
  virtual ~TFMSFileManager() = default;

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

 private:
  // The count the file can back (lock held); -1 when it cannot be read.
  long CountLocked(int fd);

  std::mutex mLock;
};

#endif  // MAIN_KORA_TFMS_FILE_MANAGER_H_
