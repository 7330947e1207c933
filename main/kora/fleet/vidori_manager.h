// VidoriManager: the VodIvo fleet back-end. Here only the entries that the
// warnings call (through Neighbours, the seam in neighbours.h); the back-end
// itself comes with the fleet subsystem.
#ifndef MAIN_KORA_VIDORI_MANAGER_H_
#define MAIN_KORA_VIDORI_MANAGER_H_

#include <atomic>

#include "main/kora/base/singleton.h"

class VidoriManager : public Singleton<VidoriManager> {
 public:
  VidoriManager() = default;
  virtual ~VidoriManager() = default;

  VidoriManager(const VidoriManager&) = delete;
  VidoriManager& operator=(const VidoriManager&) = delete;

  // The back-end's snapshot of a kind (0 drowsiness, 2 yawning, 6 camera
  // blocked, 7 absence). Without the back-end nothing is taken.
  void makeSnapshot(int kind);
  // Sends the status message; non-zero on success. Without the back-end
  // nothing is sent: 0.
  int statusNotify();

 private:
  std::atomic<bool> mSnapshotLogged{false};
  std::atomic<bool> mStatusLogged{false};
};

#endif  // MAIN_KORA_VIDORI_MANAGER_H_
