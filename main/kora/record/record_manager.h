// RecordManager: the recorder. Here only its message entry, which the
// warnings and the service thread call (through Neighbours, the seam in
// neighbours.h); the recorder itself (queue, thread, MP4 files) is built on
// top of this class with the recording subsystem.
#ifndef MAIN_KORA_RECORD_MANAGER_H_
#define MAIN_KORA_RECORD_MANAGER_H_

#include <atomic>

#include "main/kora/base/singleton.h"

// The recorder's message numbers.
enum __record_msgid_type : int {
  RECORD_MSG_START = 1,
  RECORD_MSG_STOP = 2,
  RECORD_MSG_NEW_NORMAL_FILE = 4,
  RECORD_MSG_EVENT_CLIP = 5,   // a shock
  RECORD_MSG_DSM_CLIP = 6,     // p1: the event code text ("DRO", "NF" ...)
  RECORD_MSG_SUBSTREAM_ON = 7,
  RECORD_MSG_SUBSTREAM_OFF = 8,
  RECORD_MSG_COMPANION_START = 9,
  RECORD_MSG_COMPANION_STOP = 10,
  RECORD_MSG_HOLD = 11,
  RECORD_MSG_TEST = 240,
  RECORD_MSG_INIT = 255,       // the SD card became ready
};

class RecordManager : public Singleton<RecordManager> {
 public:
  RecordManager() = default;
  virtual ~RecordManager() = default;

  RecordManager(const RecordManager&) = delete;
  RecordManager& operator=(const RecordManager&) = delete;

  // Queues a recorder message. Without a recorder nothing is queued: 0, and
  // the first call says so in the log.
  int Send(__record_msgid_type id, void* p1, void* p2, void* p3, void* p4);

 private:
  std::atomic<bool> mAbsenceLogged{false};
};

#endif  // MAIN_KORA_RECORD_MANAGER_H_
