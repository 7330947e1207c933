#include "main/kora/camera/camera_incabin.h"

#include <utility>

namespace {

constexpr uint32_t kRequestedBuffers = 10;

}  // namespace

CameraInCabin::CameraInCabin(CameraConsumers consumers, const Clock& clock)
    : V4l2Camera({"/dev/video1", "camera/camera_incabin.cxx", kRequestedBuffers, false}, std::move(consumers), clock) {
  SetClassname("CameraRear");
}

CameraInCabin::~CameraInCabin() {
  StopUntilExit();
  OnDeInit();
}

void CameraInCabin::SendFrame(V4L2BUF_t* frame) {
  // The counter before its increment: the first frame goes to the inset.
  if (mFrameCounter % 2 == 0 && mConsumers.inset) mConsumers.inset(frame);
  ++mFrameCounter;
  if (mConsumers.recorder) mConsumers.recorder(frame, 1);
}
