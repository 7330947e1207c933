#include "main/kora/camera/camera_factory.h"

#include "main/kora/camera/camera_dsm.h"

CameraFactory::~CameraFactory() { delete mCamera; }

RCamera* CameraFactory::GetCamera() {
  if (mCamera == nullptr) mCamera = new CameraDSM();
  return mCamera;
}

int CameraFactory::StreamOpen(int count) {
  if (count >= 1 && mCamera != nullptr) return mCamera->StreamOn();
  return 1;
}
