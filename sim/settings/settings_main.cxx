// kora7-settings: changes the settings stored in a simulated board's flash,
// through the device's own settings code, before the device starts (the
// scenarios of the simulated board set what a run needs this way).
//
// usage: kora7-settings [--get KEY ...] [--storage-layout SECTORS] [KEY=VALUE ...]
// Under KORA7_ROOT it reads the serial number and the settings the way
// kora7 reads them at start-up, sets every KEY=VALUE, writes the record back
// as kora7 writes it, reads it back as kora7 reads it (an assignment that
// does not read back as set fails), and prints each --get KEY as KEY=VALUE.
// Nothing is written when an assignment is refused. --storage-layout writes
// the card layout the device hands its formatter (/tmp/storage.data) for a
// card of SECTORS 512-byte sectors under the stored settings, so the board's
// layout program formats a card as the device's first start would.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/device/device_sdcard.h"
#include "main/kora/record/record_storage.h"
#include "platform/path_root.h"
#include "sim/settings/setting_assignment.h"

namespace {

// 2 TiB cards at most (SDXC).
constexpr unsigned long long kMaxCardSectors = 1ULL << 32;

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: kora7-settings [--get KEY ...] [--storage-layout SECTORS] [KEY=VALUE ...]\n"
               "  KEY is GROUP.KEY or GROUP.OBJECT.KEY of the settings text (DSM.TestMode,\n"
               "  DSM.Drowsiness.Enable, Miscellaneous.absence_alarm ...); needs KORA7_ROOT.\n"
               "  --storage-layout writes /tmp/storage.data for a card of SECTORS sectors.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<SettingAssignment> assignments;
  std::vector<const CalibField*> gets;
  std::vector<std::string> getKeys;
  unsigned long long storageSectors = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      Usage(stdout);
      return 0;
    }
    if (argument == "--storage-layout") {
      char* end = nullptr;
      const unsigned long long sectors = i + 1 < argc ? std::strtoull(argv[i + 1], &end, 10) : 0;
      if (end == nullptr || *end != '\0' || sectors == 0 || sectors > kMaxCardSectors) {
        std::fprintf(stderr, "kora7-settings: --storage-layout needs a card's sector count\n");
        return 2;
      }
      storageSectors = sectors;
      ++i;
      continue;
    }
    if (argument == "--get") {
      const CalibField* field = i + 1 < argc ? SettingAssignment::FindKey(argv[i + 1]) : nullptr;
      if (field == nullptr) {
        std::fprintf(stderr, "kora7-settings: --get needs a setting's key\n");
        return 2;
      }
      gets.push_back(field);
      getKeys.push_back(argv[++i]);
      continue;
    }
    std::string error;
    std::optional<SettingAssignment> assignment = SettingAssignment::Parse(argument, &error);
    if (!assignment) {
      std::fprintf(stderr, "kora7-settings: %s\n", error.c_str());
      return 2;
    }
    assignments.push_back(*assignment);
  }
  if (!PathRoot::IsSimulated()) {
    std::fprintf(stderr, "kora7-settings: KORA7_ROOT is not set (a simulated board's root)\n");
    return 2;
  }

  ConfigManager* config = ConfigManager::Instance();
  config->ReadFlash();
  calib_conf* record = config->GetCalibConf();
  if (!assignments.empty()) {
    for (const SettingAssignment& assignment : assignments) assignment.Apply(record);
    if (!config->WriteConfiguration(false)) {
      std::fprintf(stderr, "kora7-settings: the settings could not be written to flash\n");
      return 1;
    }
    // Read back as the device reads at start-up: a value that the reader
    // derives from other settings would not hold.
    config->ReadConfiguration();
    record = config->GetCalibConf();
    for (const SettingAssignment& assignment : assignments) {
      const std::string stored = SettingAssignment::Format(*record, assignment.field());
      if (stored != assignment.Value()) {
        std::fprintf(stderr, "kora7-settings: %s=%s reads back as %s (the device derives it from other settings)\n",
                     assignment.key().c_str(), assignment.Value().c_str(), stored.c_str());
        return 1;
      }
    }
  }
  if (storageSectors != 0) {
    RecordStorage::SetStorageRatio();
    DeviceSdcard::WriteStorageConfig(storageSectors * 512);
  }
  for (size_t i = 0; i < gets.size(); ++i) {
    std::printf("%s=%s\n", getKeys[i].c_str(), SettingAssignment::Format(*record, *gets[i]).c_str());
  }
  return 0;
}
