#include "main/kora/state/data_manager.h"

#include "main/kora/absent_neighbour.h"

uint32_t DataManager::ElapsedTimeFromLastReq() {
  LogAbsentNeighbour(mClientLogged, "data_manager", "calibration client");
  return 0;
}

void DataManager::SetCaptureResultOn(unsigned /*result*/) {
  LogAbsentNeighbour(mCaptureLogged, "data_manager", "capture result for the web client");
}
