// Where a camera's frames go: the TV display (and its picture-in-picture
// layer), the monitoring bridge (the algorithm) and the recorder. The
// cameras reach them only through this table, bound to the process's
// singletons in one place (Singletons()); tests bind doubles. An empty
// entry takes nothing.
#ifndef MAIN_KORA_CAMERA_CAMERA_CONSUMERS_H_
#define MAIN_KORA_CAMERA_CAMERA_CONSUMERS_H_

#include <functional>

#include "main/kora/camera/v4l2_buf.h"

struct CameraConsumers {
  // A main-camera frame for the display, handed over only while the display
  // reports itself ready.
  std::function<void(V4L2BUF_t* frame)> display;
  // An in-cabin camera frame for the display's picture-in-picture layer,
  // handed over only while the display reports itself ready.
  std::function<void(V4L2BUF_t* frame)> inset;
  // A 1280x720 NV12 image for the algorithm, with the camera's frame number.
  std::function<void(void* image, unsigned long frameNumber)> algorithm;
  // A frame for the recorder's channel (0 driver camera, 1 in-cabin camera).
  std::function<void(void* frame, int channel)> recorder;
  // The driver camera's capture ended for good (its wait or dequeue
  // failed): the monitoring has lost its input.
  std::function<void()> captureEnded;

  // The table bound to DisplayFactory, DsmManager and CodecManager.
  static CameraConsumers Singletons();
};

#endif  // MAIN_KORA_CAMERA_CAMERA_CONSUMERS_H_
