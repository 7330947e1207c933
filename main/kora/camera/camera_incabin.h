// The second in-cabin camera on /dev/video1 ("CameraRear"). It captures like
// the driver camera but silently, with up to 10 buffers, no 2D engine and
// no output image: every 2nd frame (from the first) goes to the display's
// picture-in-picture layer, every frame to the recorder's channel 1.
#ifndef MAIN_KORA_CAMERA_CAMERA_INCABIN_H_
#define MAIN_KORA_CAMERA_CAMERA_INCABIN_H_

#include <cstdint>

#include "main/kora/camera/camera_consumers.h"
#include "main/kora/camera/v4l2_camera.h"
#include "main/kora/base/clock.h"

class CameraInCabin : public V4l2Camera {
 public:
  explicit CameraInCabin(CameraConsumers consumers = CameraConsumers::Singletons(),
                         const Clock& clock = Clock::System());
  ~CameraInCabin() override;

  void SendFrame(V4L2BUF_t* frame) override;

 private:
  uint32_t mFrameCounter = 0;
};

#endif  // MAIN_KORA_CAMERA_CAMERA_INCABIN_H_
