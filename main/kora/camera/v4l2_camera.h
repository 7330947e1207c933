// A camera on one V4L2 capture node, the common part of the driver camera
// and the in-cabin camera: Init opens the node, selects input 0 and sets the
// format and buffers; StreamOn starts the stream; the capture thread hands
// every frame to SendFrame, which the subclass gives its consumers; OnDeInit
// stops the stream and closes the node. Failures are logged with the
// subclass's source file and reported as CAMERA_STATE_INIT_FAILED.
#ifndef MAIN_KORA_CAMERA_V4L2_CAMERA_H_
#define MAIN_KORA_CAMERA_V4L2_CAMERA_H_

#include <cstdint>

#include "main/kora/camera/camera_consumers.h"
#include "main/kora/camera/rcamera.h"
#include "main/kora/camera/v4l2_capture.h"
#include "main/kora/base/clock.h"

class V4l2Camera : public RCamera {
 public:
  // Each subclass stops the capture thread in its own destructor (its
  // SendFrame uses its own members), so the thread has ended before the
  // capture goes.
  ~V4l2Camera() override;

  // Stores the size and fps, then opens and configures the node; 1 on
  // success, 0 on failure.
  int Init(int width, int height, int fps) override;
  // Null: no camera of this system has a video engine handle.
  ScMemOpsS* GetCameraMemops() override { return mMemops; }
  // Does nothing (the capture state is not reported anywhere).
  void SendState(CAMERA_STATE state) override;
  // Queues every mapped buffer and starts streaming; 1 on success.
  int StreamOn() override;
  void OnDeInit() override;
  void Run() override;

  bool initialised() const { return mCapture.initialised(); }
  bool streaming() const { return mCapture.streaming(); }
  uint32_t bufferCount() const { return mCapture.bufferCount(); }

 protected:
  V4l2Camera(const V4l2Capture::Options& options, CameraConsumers consumers, const Clock& clock);
  // The capture loop ended on a failure (not a stop request); nothing by
  // default.
  virtual void OnCaptureEnded() {}

  const CameraConsumers mConsumers;
  int mSourceWidth = -1;
  int mSourceHeight = -1;
  int mFps = -1;

 private:
  const char* const mSource;
  V4l2Capture mCapture;
  ScMemOpsS* mMemops = nullptr;
};

#endif  // MAIN_KORA_CAMERA_V4L2_CAMERA_H_
