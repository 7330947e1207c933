#include "main/kora/record/record_storage.h"

#include "main/kora/absent_neighbour.h"
#include "main/kora/config/config_manager.h"

constexpr uint32_t RecordStorage::kSlotFileSize;

namespace {
// Percent of NOR, EVT and DSM per "RecordRatio" value, before scaling.
constexpr uint8_t kPresets[RecordStorage::kRatioPresets][3] = {
    {80, 10, 10}, {70, 20, 10}, {60, 20, 20}, {60, 10, 30}, {50, 20, 30}, {40, 20, 40},
    {30, 20, 50}, {20, 20, 60}, {10, 10, 80}, {100, 0, 0},  {0, 0, 100},
};
// The three recording shares leave room for SNP, FTP and DRV.
constexpr unsigned kScalePercent = 92;
}  // namespace

RecordDirectory RecordStorage::dirs_[RECORD_TYPE_COUNT] = {
    {"/mnt/sdcard/NOR", kSlotFileSize, 50, 0, 0, 0}, {"/mnt/sdcard/EVT", kSlotFileSize, 25, 0, 0, 0},
    {"/mnt/sdcard/DSM", kSlotFileSize, 20, 0, 0, 0}, {"/mnt/sdcard/SNP", kSlotFileSize, 1, 0, 0, 0},
    {"/mnt/sdcard/FTP", kSlotFileSize, 1, 0, 0, 0},  {"/mnt/sdcard/DRV", kSlotFileSize, 2, 0, 0, 0},
};

RecordStorage::RecordStorage() { SetClassname("RecordStorage"); }

RecordStorage::~RecordStorage() = default;

uint8_t RecordStorage::GetStorageRatio() { return ConfigManager::Instance()->GetCalibConf()->DVR.RecordRatio; }

void RecordStorage::SetStorageRatio() {
  const uint8_t ratio = GetStorageRatio();
  if (ratio >= kRatioPresets) return;
  for (int dir = RECORD_TYPE_NOR; dir <= RECORD_TYPE_DSM; ++dir) {
    dirs_[dir].share = static_cast<double>(kScalePercent * kPresets[ratio][dir] / 100);
  }
}

int RecordStorage::GetMaxFileCount(uint64_t cardCapacity, __record_type dir) {
  if (dir < 0 || dir >= RECORD_TYPE_COUNT) return 0;
  RecordDirectory& row = dirs_[dir];
  row.capacity = dir == RECORD_TYPE_FTP ? 2ULL * row.fileSize
                                        : static_cast<uint64_t>(row.share * 0.01 * static_cast<double>(cardCapacity));
  return row.fileSize == 0 ? 0 : static_cast<int>(row.capacity / row.fileSize);
}

int RecordStorage::RepairSdcard() {
  LogAbsentNeighbour(mAbsenceLogged, "record_storage", "recording repair");
  return 1;
}
