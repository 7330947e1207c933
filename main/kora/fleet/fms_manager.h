// FMSManager: the generic fleet back-end. Here only the snapshot entries
// that the warnings and the service thread call (through Neighbours, the
// seam in neighbours.h); the back-ends themselves come with the fleet
// subsystem.
#ifndef MAIN_KORA_FMS_MANAGER_H_
#define MAIN_KORA_FMS_MANAGER_H_

#include "main/kora/base/singleton.h"

// Fleet snapshot kinds.
enum SANPSHOT_TYPE : int {
  SNAPSHOT_DROWSINESS = 0,
  SNAPSHOT_DISTRACTION = 1,
  SNAPSHOT_YAWNING = 2,
  SNAPSHOT_PHONE = 3,
  SNAPSHOT_SMOKING = 4,
  SNAPSHOT_NOT_LISTED = 5,
  SNAPSHOT_CAMERA_BLOCKED = 6,
  SNAPSHOT_ABSENCE = 7,
  SNAPSHOT_SHOCK = 8,
  SNAPSHOT_SEATBELT = 9,
};

class FMSManager : public Singleton<FMSManager> {
 public:
  FMSManager() = default;
  virtual ~FMSManager() = default;

  FMSManager(const FMSManager&) = delete;
  FMSManager& operator=(const FMSManager&) = delete;

  // A fleet snapshot of the kind for the back-end. Without a back-end
  // nothing is taken (said once in the log).
  static void Snapshot(SANPSHOT_TYPE kind, bool immediate);
  // The same for the SD-card snapshot store.
  static void SnapshotSD(SANPSHOT_TYPE kind);
};

#endif  // MAIN_KORA_FMS_MANAGER_H_
