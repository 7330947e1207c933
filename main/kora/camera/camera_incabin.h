// The second in-cabin camera on /dev/video1 ("CameraRear"). It captures like
// the driver camera but silently, with up to 10 buffers, no 2D engine and
// no output image: every 2nd frame (from the first) goes to the display's
// picture-in-picture layer, every frame to the recorder's channel 1.
#ifndef MAIN_KORA_CAMERA_CAMERA_INCABIN_H_
#define MAIN_KORA_CAMERA_CAMERA_INCABIN_H_

#include <cstdint>

#include "main/kora/camera/camera_consumers.h"
#include "main/kora/camera/rcamera.h"
#include "main/kora/camera/v4l2_capture.h"
#include "main/kora/clock.h"

class CameraInCabin : public RCamera {
 public:
  explicit CameraInCabin(CameraConsumers consumers = CameraConsumers::Singletons(),
                         const Clock& clock = Clock::System());
  ~CameraInCabin() override;

  int Init(int width, int height, int fps) override;
  ScMemOpsS* GetCameraMemops() override { return mMemops; }
  void SendFrame(V4L2BUF_t* frame) override;
  // Does nothing.
  void SendState(CAMERA_STATE state) override;
  int StreamOn() override;
  void OnDeInit() override;
  void Run() override;

  bool initialised() const { return mCapture.initialised(); }
  bool streaming() const { return mCapture.streaming(); }
  uint32_t bufferCount() const { return mCapture.bufferCount(); }

 private:
  const CameraConsumers mConsumers;
  V4l2Capture mCapture;
  int mSourceWidth = -1;
  int mSourceHeight = -1;
  int mFps = -1;
  ScMemOpsS* mMemops = nullptr;
  uint32_t mFrameCounter = 0;
};

#endif  // MAIN_KORA_CAMERA_CAMERA_INCABIN_H_
