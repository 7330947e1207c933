// The driver camera in factory-test mode: captures as CameraDSM does, but
// every 2nd frame (from the first) goes only to the display; nothing to the
// algorithm or the recorder.
#ifndef MAIN_KORA_CAMERA_CAMERA_MANUFACTURE_H_
#define MAIN_KORA_CAMERA_CAMERA_MANUFACTURE_H_

#include <cstdint>

#include "main/kora/camera/camera_dsm.h"

class CameraManufacture : public CameraDSM {
 public:
  explicit CameraManufacture(CameraConsumers consumers = CameraConsumers::Singletons(),
                             const Clock& clock = Clock::System())
      : CameraDSM(std::move(consumers), clock) {}
  ~CameraManufacture() override { StopUntilExit(); }

  void SendFrame(V4L2BUF_t* frame) override;

 private:
  uint32_t mFrameCounter = 0;
};

#endif  // MAIN_KORA_CAMERA_CAMERA_MANUFACTURE_H_
