#include "main/kora/fleet/vidori_manager.h"

#include "main/kora/absent_neighbour.h"

void VidoriManager::makeSnapshot(int /*kind*/) {
  LogAbsentNeighbour(mSnapshotLogged, "vidori_manager", "snapshots");
}

int VidoriManager::statusNotify() {
  LogAbsentNeighbour(mStatusLogged, "vidori_manager", "status messages");
  return 0;
}
