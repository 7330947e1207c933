/*
 * Creates the one display lazily under a mutex, choosing DisplayManufacture or DisplayDSM once
 * from the board's service mode.
 */
#include "main/kora/display/display_factory.h"

#include "main/kora/display/display_dsm.h"
#include "main/kora/display/display_manufacture.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

DisplayFactory::~DisplayFactory() { delete mDisplay; }

RDisplay* DisplayFactory::GetDisplay() {
  std::lock_guard<std::mutex> lock(mMutex);
  // Later calls return the kept display even after the service mode changes.
  if (mDisplay != nullptr) return mDisplay;
  SharedManager* manager = Singleton<SharedManager>::Peek();
  // Without a manager or a board, DisplayDSM is chosen.
  const SharedData* board = manager != nullptr ? manager->GetMemory() : nullptr;
  if (board != nullptr && board->GetServiceOperationMode() == SERVICE_STATE_FACTORY_TEST) {
    mDisplay = new DisplayManufacture();
  } else {
    mDisplay = new DisplayDSM();
  }
  return mDisplay;
}

RDisplay* DisplayFactory::KeptDisplay() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDisplay;
}
