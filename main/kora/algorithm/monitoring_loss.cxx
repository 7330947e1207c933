/*
 * Acts on a loss report once per cause. The first Report of a cause logs it, clears the results on
 * the shared board when a board exists, and sets the camera diagnosis flag through the service.
 * Later reports of that cause do nothing until Reset.
 */
#include "main/kora/algorithm/monitoring_loss.h"

#include <atomic>
#include <cstring>

#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/device/device_manager.h"
#include "main/kora/service/rservice.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

namespace {

// One flag per Cause value. Because Report uses exchange, only the first reporter of a cause acts,
// even when several threads report it at once.
std::atomic<bool> gReported[MonitoringLoss::kCauses];

const char* const kWhat[MonitoringLoss::kCauses] = {
    "the algorithm link ended",
    "the driver camera's capture ended",
};

// Zeroes the face identity, the result set and face detection on the board, and clears the
// covered-camera state.
void ClearResults(SharedData& board) {
  face_info_t face;
  std::memset(&face, 0, sizeof(face));
  board.SetPfid(0);
  board.SetPsr(TagPSRResult{{DsmPsrBit::kNothing, 0, 0, 0}});
  board.SetPfidRaw(face);
  board.SetCameraCovered(false);
  board.SetFaceDetect(TagFaceDetectResult{0, 0});
}

}  // namespace

void MonitoringLoss::Report(Cause cause) {
  // Out-of-range causes are rejected before they can index gReported or kWhat.
  if (cause < 0 || cause >= kCauses || gReported[cause].exchange(true)) return;
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                     "monitoring lost: %s; results cleared, camera fault set%s\n", kWhat[cause], "");
  if (SharedData* board = SharedManager::Board()) ClearResults(*board);
  ServiceFactory::Instance()->GetService()->SetDiagnosisFlag(DeviceManager::kDiagCamera);
}

bool MonitoringLoss::Lost() {
  for (const std::atomic<bool>& reported : gReported) {
    if (reported.load()) return true;
  }
  return false;
}

void MonitoringLoss::Reset() {
  for (std::atomic<bool>& reported : gReported) reported.store(false);
}
