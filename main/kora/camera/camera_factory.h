// Creates and keeps the main camera and starts its stream. For now the main
// camera is always the driver camera (CameraDSM); the factory-test and
// replay cameras and the in-cabin camera join it with their issue.
#ifndef MAIN_KORA_CAMERA_CAMERA_FACTORY_H_
#define MAIN_KORA_CAMERA_CAMERA_FACTORY_H_

#include "main/kora/singleton.h"

class RCamera;
class CameraDSM;

class CameraFactory : public Singleton<CameraFactory> {
 public:
  CameraFactory() = default;
  // Deletes the camera (which stops its thread).
  virtual ~CameraFactory();

  CameraFactory(const CameraFactory&) = delete;
  CameraFactory& operator=(const CameraFactory&) = delete;

  // The kept main camera, created on the first call.
  RCamera* GetCamera();
  // count 1 or more: the main camera's stream start when it exists (0 on
  // failure), else 1; count 0 or less: 1.
  int StreamOpen(int count);

 private:
  CameraDSM* mCamera = nullptr;
};

#endif  // MAIN_KORA_CAMERA_CAMERA_FACTORY_H_
