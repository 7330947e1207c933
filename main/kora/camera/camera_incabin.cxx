#include "main/kora/camera/camera_incabin.h"

#include "main/kora/error_line.h"

namespace {

constexpr char kSourceName[] = "camera/camera_incabin.cxx";
constexpr uint32_t kRequestedBuffers = 10;

}  // namespace

CameraInCabin::CameraInCabin(CameraConsumers consumers, const Clock& clock)
    : mConsumers(std::move(consumers)), mCapture({"/dev/video1", kSourceName, kRequestedBuffers, false}, clock) {
  SetClassname("CameraRear");
}

CameraInCabin::~CameraInCabin() {
  StopUntilExit();
  OnDeInit();
}

void CameraInCabin::SendState(CAMERA_STATE /*state*/) {}

int CameraInCabin::Init(int width, int height, int fps) {
  mSourceWidth = width;
  mSourceHeight = height;
  mFps = fps;
  const char* failure = nullptr;
  if (!mCapture.OpenDevice()) {
    failure = "OpenDevice error !!!";
  } else if (!mCapture.SelectInput()) {
    failure = "VIDIOC_S_INPUT error!";
  } else if (!mCapture.InitDevice(width, height)) {
    failure = "InitDevice error !!!";
  }
  if (failure != nullptr) {
    KORA_ERROR_LINE(kSourceName, "%s", failure);
    SendState(CAMERA_STATE_INIT_FAILED);
    return 0;
  }
  mCapture.SetInitialised(true);
  return 1;
}

int CameraInCabin::StreamOn() {
  if (!mCapture.StartCapture()) {
    KORA_ERROR_LINE(kSourceName, "startDevice error !!!");
    SendState(CAMERA_STATE_INIT_FAILED);
    return 0;
  }
  return 1;
}

void CameraInCabin::OnDeInit() {
  DeviceThread::OnDeInit();
  if (mCapture.StopCapture() && mCapture.DeinitDevice()) mCapture.CloseDevice();
}

void CameraInCabin::Run() {
  mCapture.Run({[this] { return IsStopping(); }, [this](V4L2BUF_t* frame) { SendFrame(frame); },
                [this](CAMERA_STATE state) { SendState(state); }});
}

void CameraInCabin::SendFrame(V4L2BUF_t* frame) {
  // The counter before its increment: the first frame goes to the inset.
  if (mFrameCounter % 2 == 0 && mConsumers.inset) mConsumers.inset(frame);
  ++mFrameCounter;
  if (mConsumers.recorder) mConsumers.recorder(frame, 1);
}
