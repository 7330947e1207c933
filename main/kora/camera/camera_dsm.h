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

#include <atomic>
#include <cstdint>

#include "main/kora/camera/camera_consumers.h"
#include "main/kora/camera/rcamera.h"
#include "main/kora/clock.h"
#include "main/kora/g2d_scale.h"
#include "main/kora/kora_ion.h"

class CameraDSM : public RCamera {
 public:
  static constexpr int kMaxBuffers = 10;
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
  int StreamOn();
  void OnDeInit() override;
  void Run() override;

  bool initialised() const { return mInitialised; }
  bool streaming() const { return mStreaming; }
  bool mirror() const { return mMirror; }
  uint32_t bufferCount() const { return mBufferCount; }

 protected:
  // Each returns 1 on success, 0 on failure.
  int OpenDevice();
  int InitDevice();
  int InitMMAP();
  int StartCapture();
  int StopCapture();
  int DeinitDevice();
  int CloseDevice();
  int ProcessFrame();
  int ReleaseFrame(int index);
  // Fill `dst` with the output image holding src mirrored / scaled.
  void ImageMirror(V4L2BUF_t* src, V4L2BUF_t* dst);
  void ImageScale(V4L2BUF_t* src, V4L2BUF_t* dst);
  // The request, issued again after an interrupted call (EINTR).
  int xioctl(int fd, unsigned long request, void* arg);

 private:
  void FillOutput(const V4L2BUF_t* src, V4L2BUF_t* dst) const;

  const CameraConsumers mConsumers;
  const Clock& mClock;

  // Set on the start-up thread, read by the capture thread (and by anyone
  // asking after the thread ended).
  std::atomic<bool> mInitialised{false};
  std::atomic<bool> mStreaming{false};
  bool mMirror = false;
  int mOutputWidth = kOutputWidth;
  int mOutputHeight = kOutputHeight;
  int mSourceWidth = -1;
  int mSourceHeight = -1;
  int mFps = -1;
  int mFd = -1;
  void* mBuffers[kMaxBuffers] = {};
  uint32_t mBufferLength = 0;
  uint32_t mBufferCount = 0;
  ScMemOpsS* mMemops = nullptr;
  uint32_t mFirstSecond = 0;
  uint32_t mFrameCounter = 0;
  G2dScale mScaler;
  kora_ion_buffer mOutput;
  V4L2BUF_t mOutputFrame = {};
};

#endif  // MAIN_KORA_CAMERA_CAMERA_DSM_H_
