#include "main/kora/fleet/tfms_file_manager.h"

#include <atomic>

#include "main/kora/absent_neighbour.h"

namespace {
std::atomic<bool> gLogged{false};
}  // namespace

void TFMSFileManager::WitreEvtInfo(int /*kind*/, unsigned long long /*timeMs*/) {
  LogAbsentNeighbour(gLogged, "tfms_file_manager", "TFMS event records");
}
