// Settings a fleet terminal wrote, as any bytes over the warning and
// recording blocks: after the clamp every clamped setting is in its range,
// and a second clamp changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "main/kora/fleet/fms_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CalibDsm dsm{};
  CalibDvr dvr{};
  std::memcpy(&dsm, data, size < sizeof(dsm) ? size : sizeof(dsm));
  if (size > sizeof(dsm)) std::memcpy(&dvr, data + sizeof(dsm), std::min(size - sizeof(dsm), sizeof(dvr)));
  BasicInputCorrection(&dsm, &dvr);
  for (const CalibWarning* w : {&dsm.Drowsiness, &dsm.Distraction, &dsm.Phone, &dsm.Smoking, &dsm.Yawning}) {
    if (w->WarningSound > 3 || w->Sensitivity == 0) std::abort();
  }
  if (dsm.SoundLevel == 0 || dsm.SoundLevel > 4 || dvr.GSensorSensitivity == 0 || dvr.RecordRatio > 10) std::abort();
  const CalibDsm dsmOnce = dsm;
  const CalibDvr dvrOnce = dvr;
  if (BasicInputCorrection(&dsm, &dvr) != 0) std::abort();
  if (std::memcmp(&dsm, &dsmOnce, sizeof(dsm)) != 0 || std::memcmp(&dvr, &dvrOnce, sizeof(dvr)) != 0) std::abort();
  return 0;
}
