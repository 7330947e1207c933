// The driver camera on /dev/video0. One capture thread ("CameraDSMFornt")
// dequeues each frame, hands it to the three consumers at their rates and
// gives the buffer back at once:
//  - the display every 2nd frame (the camera's own, unmirrored frame);
//  - the algorithm every 3rd frame, always as a 1280x720 NV12 image whose
//    first four luma bytes carry the wall-clock seconds: a 1280x720 source is
//    mirrored left to right on the 2D engine for every frame, any other
//    source is scaled (not mirrored) for every 3rd frame;
//  - the recorder every frame whose time-stamp second differs from the
//    first frame's (the mirrored image with a 1280x720 source, else the
//    source frame).
#ifndef MAIN_KORA_CAMERA_CAMERA_DSM_H_
#define MAIN_KORA_CAMERA_CAMERA_DSM_H_

#include <cstdint>

#include "main/kora/camera/camera_consumers.h"
#include "main/kora/camera/v4l2_camera.h"
#include "main/kora/camera/v4l2_capture.h"
#include "main/kora/base/clock.h"
#include "main/kora/device/g2d_scale.h"
#include "main/kora/device/kora_ion.h"

class CameraDSM : public V4l2Camera {
 public:
  static constexpr int kMaxBuffers = V4l2Capture::kMaxBuffers;
  static constexpr int kOutputWidth = 1280;
  static constexpr int kOutputHeight = 720;

  // `clock` gives the wall-clock seconds written into the algorithm's image.
  explicit CameraDSM(CameraConsumers consumers = CameraConsumers::Singletons(), const Clock& clock = Clock::System());
  ~CameraDSM() override;

  // The output image and the 2D engine, then the capture (V4l2Camera::Init).
  int Init(int width, int height, int fps) override;
  void SendFrame(V4L2BUF_t* frame) override;
  // Its frames feed the monitoring: the end of the capture is its loss.
  void OnCaptureEnded() override;

  bool mirror() const { return mMirror; }

 protected:
  // Fill `dst` with the output image holding src mirrored / scaled.
  void ImageMirror(V4L2BUF_t* src, V4L2BUF_t* dst);
  void ImageScale(V4L2BUF_t* src, V4L2BUF_t* dst);

 private:
  void FillOutput(const V4L2BUF_t* src, V4L2BUF_t* dst) const;

  const Clock& mClock;

  bool mMirror = false;
  int mOutputWidth = kOutputWidth;
  int mOutputHeight = kOutputHeight;
  uint32_t mFirstSecond = 0;
  uint32_t mFrameCounter = 0;
  G2dScale mScaler;
  kora_ion_buffer mOutput;
  V4L2BUF_t mOutputFrame = {};
};

#endif  // MAIN_KORA_CAMERA_CAMERA_DSM_H_
