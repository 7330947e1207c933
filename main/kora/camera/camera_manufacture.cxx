/*
 * Sends the first frame and every second one after it to the display only.
 */
#include "main/kora/camera/camera_manufacture.h"

void CameraManufacture::SendFrame(V4L2BUF_t* frame) {
  if (mFrameCounter % 2 == 0 && mConsumers.display) mConsumers.display(frame);
  ++mFrameCounter;
}
