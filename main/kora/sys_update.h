// SysUpdate: the firmware updater (update package "update.zip" on the SD
// card or in /tmp). Here only the entries the service thread calls (through
// Neighbours, the seam in neighbours.h) as they stand without the updater:
// no update is ever pending. The updater itself comes with the devices
// subsystem.
#ifndef MAIN_KORA_SYS_UPDATE_H_
#define MAIN_KORA_SYS_UPDATE_H_

#include <atomic>

class SysUpdate {
 public:
  SysUpdate() = default;
  virtual ~SysUpdate() = default;

  SysUpdate(const SysUpdate&) = delete;
  SysUpdate& operator=(const SysUpdate&) = delete;

  // Non-zero when an update is pending: 0 (said once in the log).
  int CheckUpdateFile(bool sd);
  // Applies the pending update; none can be pending.
  void UpdateProcess();

 private:
  std::atomic<bool> mAbsenceLogged{false};
};

#endif  // MAIN_KORA_SYS_UPDATE_H_
