#include "main/kora/fleet/fms_manager.h"

#include <atomic>

#include "main/kora/absent_neighbour.h"

namespace {
std::atomic<bool> gSnapshotLogged{false};
std::atomic<bool> gSnapshotSDLogged{false};
}  // namespace

void FMSManager::Snapshot(SANPSHOT_TYPE /*kind*/, bool /*immediate*/) {
  LogAbsentNeighbour(gSnapshotLogged, "fms_manager", "fleet snapshots");
}

void FMSManager::SnapshotSD(SANPSHOT_TYPE /*kind*/) {
  LogAbsentNeighbour(gSnapshotSDLogged, "fms_manager", "SD-card snapshots");
}
