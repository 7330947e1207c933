// Creates and keeps the cameras: the main camera, chosen by the service
// operation mode at the first GetCamera (1 the factory-test camera, 8 the
// replay camera, any other the driver camera), and the in-cabin camera; and
// starts their streams. Not locked: the start-up thread makes the first
// calls before any camera thread runs.
#ifndef MAIN_KORA_CAMERA_CAMERA_FACTORY_H_
#define MAIN_KORA_CAMERA_CAMERA_FACTORY_H_

#include <memory>

#include "main/kora/camera/rcamera.h"
#include "main/kora/base/singleton.h"

class CameraInCabin;
class CameraFile;

class CameraFactory : public Singleton<CameraFactory> {
 public:
  CameraFactory() = default;
  // Deletes both cameras (each stops and joins its thread).
  virtual ~CameraFactory();

  CameraFactory(const CameraFactory&) = delete;
  CameraFactory& operator=(const CameraFactory&) = delete;

  // The kept main camera; the first call creates it by the service
  // operation mode of the shared state board.
  RCamera* GetCamera();
  // The kept in-cabin camera, created on the first call.
  CameraInCabin* GetIncabinCamera();
  // The main camera when it is the replay camera (never creates one).
  CameraFile* KeptFileCamera() const;
  // count 2 or more: the in-cabin camera's stream (if it exists; its
  // failure gives 0 and the main camera's stream is not started); count 1
  // or more: the main camera's stream when it exists (0 on failure), else
  // 1; count 0 or less: 1.
  int StreamOpen(int count);

 private:
  // Destroyed in reverse order: the in-cabin camera (and its thread) first.
  std::unique_ptr<RCamera> mCamera;
  std::unique_ptr<CameraInCabin> mIncabin;
};

#endif  // MAIN_KORA_CAMERA_CAMERA_FACTORY_H_
