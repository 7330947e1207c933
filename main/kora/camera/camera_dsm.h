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
#include "main/kora/camera/rcamera.h"
#include "main/kora/camera/v4l2_capture.h"
#include "main/kora/clock.h"
#include "main/kora/g2d_scale.h"
#include "main/kora/kora_ion.h"

class CameraDSM : public RCamera {
 public:
  static constexpr int kMaxBuffers = V4l2Capture::kMaxBuffers;
  static constexpr int kOutputWidth = 1280;
  static constexpr int kOutputHeight = 720;

  // `clock` gives the wall-clock seconds written into the algorithm's image.
  explicit CameraDSM(CameraConsumers consumers = CameraConsumers::Singletons(), const Clock& clock = Clock::System());
  ~CameraDSM() override;

  int Init(int width, int height, int fps) override;
  ScMemOpsS* GetCameraMemops() override;
  void SendFrame(V4L2BUF_t* frame) override;
  // Does nothing (the capture state is not reported anywhere).
  void SendState(CAMERA_STATE state) override;

  // Queues every mapped buffer and starts streaming; 1 on success.
  int StreamOn() override;
  void OnDeInit() override;
  void Run() override;

  bool initialised() const { return mCapture.initialised(); }
  bool streaming() const { return mCapture.streaming(); }
  bool mirror() const { return mMirror; }
  uint32_t bufferCount() const { return mCapture.bufferCount(); }

 protected:
  // Each returns 1 on success, 0 on failure.
  int OpenDevice() { return mCapture.OpenDevice(); }
  int InitDevice() { return mCapture.InitDevice(mSourceWidth, mSourceHeight); }
  int StartCapture() { return mCapture.StartCapture(); }
  int StopCapture() { return mCapture.StopCapture(); }
  int DeinitDevice() { return mCapture.DeinitDevice(); }
  int CloseDevice() { return mCapture.CloseDevice(); }
  // Fill `dst` with the output image holding src mirrored / scaled.
  void ImageMirror(V4L2BUF_t* src, V4L2BUF_t* dst);
  void ImageScale(V4L2BUF_t* src, V4L2BUF_t* dst);

  const CameraConsumers mConsumers;

 private:
  void FillOutput(const V4L2BUF_t* src, V4L2BUF_t* dst) const;

  const Clock& mClock;
  V4l2Capture mCapture;

  bool mMirror = false;
  int mOutputWidth = kOutputWidth;
  int mOutputHeight = kOutputHeight;
  int mSourceWidth = -1;
  int mSourceHeight = -1;
  int mFps = -1;
  ScMemOpsS* mMemops = nullptr;
  uint32_t mFirstSecond = 0;
  uint32_t mFrameCounter = 0;
  G2dScale mScaler;
  kora_ion_buffer mOutput;
  V4L2BUF_t mOutputFrame = {};
};

#endif  // MAIN_KORA_CAMERA_CAMERA_DSM_H_
