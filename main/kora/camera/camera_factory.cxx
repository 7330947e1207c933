/*
 * Creates the main camera once, chosen by the shared board's service operation mode, and creates
 * the in-cabin camera on its first request. Both are kept in unique pointers, so later calls
 * return the same objects. StreamOpen starts the in-cabin stream before the main one.
 */
#include "main/kora/camera/camera_factory.h"

#include "main/kora/camera/camera_dsm.h"
#include "main/kora/camera/camera_file.h"
#include "main/kora/camera/camera_incabin.h"
#include "main/kora/camera/camera_manufacture.h"
#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

CameraFactory::~CameraFactory() = default;

RCamera* CameraFactory::GetCamera() {
  if (mCamera != nullptr) return mCamera.get();
  SharedData* board = Singleton<SharedManager>::Instance()->GetMemory();
  // A missing board gives mode zero, so the switch then picks the camera it picks for any mode
  // with that value.
  const SERVICE_STATE mode = board != nullptr ? board->GetServiceOperationMode() : SERVICE_STATE(0);
  switch (mode) {
    case SERVICE_STATE_FACTORY_TEST:
      mCamera = std::make_unique<CameraManufacture>();
      break;
    case SERVICE_STATE_REPLAY:
      mCamera = std::make_unique<CameraFile>();
      break;
    default:
      mCamera = std::make_unique<CameraDSM>();
      break;
  }
  return mCamera.get();
}

CameraInCabin* CameraFactory::GetIncabinCamera() {
  if (mIncabin == nullptr) mIncabin = std::make_unique<CameraInCabin>();
  return mIncabin.get();
}

// Gives null when no main camera exists yet or when the main camera is not a CameraFile.
CameraFile* CameraFactory::KeptFileCamera() const { return dynamic_cast<CameraFile*>(mCamera.get()); }

int CameraFactory::StreamOpen(int count) {
  // Example: count 2 with an in-cabin camera whose StreamOn gives 0 returns 0 and never starts the
  // main camera. Count 2 with no in-cabin camera goes on to the main camera.
  if (count >= 2 && mIncabin != nullptr && !mIncabin->StreamOn()) return 0;
  if (count >= 1 && mCamera != nullptr) return mCamera->StreamOn();
  return 1;
}
