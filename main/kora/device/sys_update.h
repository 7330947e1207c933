// SysUpdate: the firmware updater (update package "update.zip" on the SD
// card or in /tmp). Here the entries the service thread calls (through
// Neighbours, the seam in neighbours.h) as they stand without the updater
// (no update is ever applied), and the look-ups the SD card makes when it
// is mounted: whether a package of each kind lies in the search path. The
// updater itself comes with the system-update work.
#ifndef MAIN_KORA_SYS_UPDATE_H_
#define MAIN_KORA_SYS_UPDATE_H_

#include <atomic>
#include <string>

class SysUpdate {
 public:
  // Search path "/tmp".
  SysUpdate();
  // Search path `path` (a device path, "/mnt/sdcard").
  explicit SysUpdate(const char* path);
  virtual ~SysUpdate() = default;

  SysUpdate(const SysUpdate&) = delete;
  SysUpdate& operator=(const SysUpdate&) = delete;

  // Non-zero when an update is pending: 0 (said once in the log).
  int CheckUpdateFile(bool sd);
  // Applies the pending update; none can be pending.
  void UpdateProcess();

  // Whether "update.zip" lies in the search path.
  bool FindZip();
  // Whether the micro-controller image "kora22.sparse" lies there.
  bool FindMCU();
  // Whether a newer firmware package lies there. Without the updater's
  // version check: false (said once in the log).
  bool FindFirmware();
  // Whether "vehicleprofile.dat" lies there, unless the settings were saved
  // since their last reset (prints "vehicle path File path %s").
  bool FindVehicle();

 private:
  bool Exists(const char* name) const;

  std::string mPath;
  std::atomic<bool> mAbsenceLogged{false};
};

#endif  // MAIN_KORA_SYS_UPDATE_H_
