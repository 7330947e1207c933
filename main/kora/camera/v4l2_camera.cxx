/*
 * Wraps a V4l2Capture for one camera node. Init runs open, input select and device setup in that
 * order and stops at the first failure. StreamOn starts streaming. Run drives the capture loop
 * through callbacks to this camera's stop flag, SendFrame and SendState.
 */
#include "main/kora/camera/v4l2_camera.h"

#include <utility>

#include "main/kora/base/error_line.h"

V4l2Camera::V4l2Camera(const V4l2Capture::Options& options, CameraConsumers consumers, const Clock& clock)
    : mConsumers(std::move(consumers)), mSource(options.source), mCapture(options, clock) {}

V4l2Camera::~V4l2Camera() = default;

void V4l2Camera::SendState(CAMERA_STATE /*state*/) {}

int V4l2Camera::Init(int width, int height, int fps) {
  mSourceWidth = width;
  mSourceHeight = height;
  mFps = fps;
  // Only the first failing step's message is logged, and the later steps are not attempted.
  const char* failure = nullptr;
  if (!mCapture.OpenDevice()) {
    failure = "OpenDevice error !!!";
  } else if (!mCapture.SelectInput()) {
    failure = "VIDIOC_S_INPUT error!";
  } else if (!mCapture.InitDevice(width, height)) {
    failure = "InitDevice error !!!";
  }
  if (failure != nullptr) {
    KORA_ERROR_LINE(mSource, "%s", failure);
    SendState(CAMERA_STATE_INIT_FAILED);
    return 0;
  }
  mCapture.SetInitialised(true);
  return 1;
}

int V4l2Camera::StreamOn() {
  if (!mCapture.StartCapture()) {
    KORA_ERROR_LINE(mSource, "startDevice error !!!");
    SendState(CAMERA_STATE_INIT_FAILED);
    return 0;
  }
  return 1;
}

void V4l2Camera::OnDeInit() {
  DeviceThread::OnDeInit();
  // Closes the node only when stopping and unmapping both succeeded; otherwise the capture's
  // destructor repeats all three steps.
  if (mCapture.StopCapture() && mCapture.DeinitDevice()) mCapture.CloseDevice();
}

void V4l2Camera::Run() {
  mCapture.Run({[this] { return IsStopping(); }, [this](V4L2BUF_t* frame) { SendFrame(frame); },
                [this](CAMERA_STATE state) { SendState(state); }});
  // The loop returns without a stop request after a wait or dequeue failure, or at once when the
  // node was never opened.
  if (!IsStopping()) OnCaptureEnded();
}
