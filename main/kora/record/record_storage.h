// RecordStorage: the recording layout of the SD card (six directories, each
// with a share of the card and pre-allocated 40 MiB slot files). Here what
// the SD card's format, check and mount use: the directory table, the share
// presets of the "RecordRatio" setting and the slot counts; the scan,
// take-over, repair and extraction of recordings come with the recording
// subsystem.
#ifndef MAIN_KORA_RECORD_STORAGE_H_
#define MAIN_KORA_RECORD_STORAGE_H_

#include <atomic>
#include <cstdint>

#include "main/kora/base/device_object.h"
#include "main/kora/base/singleton.h"

enum __record_type : int {
  RECORD_TYPE_NOR = 0,  // continuous recording
  RECORD_TYPE_EVT = 1,  // event clips
  RECORD_TYPE_DSM = 2,  // driver-monitoring clips
  RECORD_TYPE_SNP = 3,  // snapshot store
  RECORD_TYPE_FTP = 4,  // upload staging
  RECORD_TYPE_DRV = 5,  // driving data
  RECORD_TYPE_COUNT = 6,
};

// One row of the directory table.
struct RecordDirectory {
  char path[128];
  uint32_t fileSize;  // bytes of one slot file
  double share;       // percent of the card
  uint64_t capacity;  // bytes: the directory's share of the card
  uint64_t used;
  uint64_t free;
};

class RecordStorage : public DeviceObject, public Singleton<RecordStorage> {
 public:
  static constexpr uint32_t kSlotFileSize = 41943040;  // 40 MiB
  // The last 64 KiB of a slot file hold its repair block; a recording uses
  // the bytes before it.
  static constexpr uint32_t kRepairBlockSize = 65536;
  static constexpr uint32_t kRepairBlockOffset = kSlotFileSize - kRepairBlockSize;
  static constexpr int kRatioPresets = 11;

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
  // The mount-time repair of recordings cut by a power loss. Without the
  // recorder there are none: 1 (said once in the log).
  int RepairSdcard();

  // The directory table, indexed by __record_type.
  static RecordDirectory dirs_[RECORD_TYPE_COUNT];

 private:
  std::atomic<bool> mAbsenceLogged{false};
};

#endif  // MAIN_KORA_RECORD_STORAGE_H_
