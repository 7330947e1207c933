// TFMSFileManager: the TFMS back-end's files on the SD card. Here only the
// event-information entry that the warnings call (through Neighbours, the
// seam in neighbours.h); the files themselves come with the fleet subsystem.
#ifndef MAIN_KORA_TFMS_FILE_MANAGER_H_
#define MAIN_KORA_TFMS_FILE_MANAGER_H_

#include "main/kora/base/singleton.h"

class TFMSFileManager : public Singleton<TFMSFileManager> {
 public:
  TFMSFileManager() = default;
  virtual ~TFMSFileManager() = default;

  TFMSFileManager(const TFMSFileManager&) = delete;
  TFMSFileManager& operator=(const TFMSFileManager&) = delete;

  // Appends an event-information record of a kind (1, 2, 4, 8, 16, 32 or
  // 64) stamped `timeMs` (milliseconds since the epoch). Without the TFMS
  // files nothing is written (said once in the log).
  static void WitreEvtInfo(int kind, unsigned long long timeMs);
};

#endif  // MAIN_KORA_TFMS_FILE_MANAGER_H_
