// The common base of every camera: a device thread that opens and configures
// its source, hands frames to the consumers and reports its capture state.
#ifndef MAIN_KORA_CAMERA_RCAMERA_H_
#define MAIN_KORA_CAMERA_RCAMERA_H_

#include "main/kora/camera/v4l2_buf.h"
#include "main/kora/base/device_thread.h"

// The video engine's memory-operations handle; no camera of this system has
// one.
struct ScMemOpsS;

class RCamera : public DeviceThread {
 public:
  RCamera();
  ~RCamera() override;

  // Opens and configures the source; 1 on success, 0 on failure.
  virtual int Init(int width, int height, int fps) = 0;
  // Handed to the display's Init; null for every camera of this system.
  virtual ScMemOpsS* GetCameraMemops() = 0;
  // Delivers one frame to the consumers.
  virtual void SendFrame(V4L2BUF_t* frame) = 0;
  // Reports the capture state.
  virtual void SendState(CAMERA_STATE state) = 0;
  // Starts the stream of an initialised camera, so that its thread can be
  // started; 1 on success, 0 on failure.
  virtual int StreamOn() = 0;
};

#endif  // MAIN_KORA_CAMERA_RCAMERA_H_
