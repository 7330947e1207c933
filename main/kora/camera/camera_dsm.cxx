/*
 * Drives the camera on /dev/video0 and hands its frames to the consumers. The display gets every
 * 2nd frame. The algorithm gets every 3rd frame as the output image, stamped with the wall-clock
 * seconds. The recorder gets channel 0 from the second whole second of capture on. Init allocates
 * the output image before the base init. The destructor stops the capture before freeing the image
 * that SendFrame writes.
 */
#include "main/kora/camera/camera_dsm.h"

#include <chrono>
#include <cstdio>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/error_line.h"

namespace {

constexpr char kSourceName[] = "camera/camera_dsm.cxx";

}  // namespace

#define CAMERA_ERROR(format, ...) KORA_ERROR_LINE(kSourceName, format, ##__VA_ARGS__)

CameraDSM::CameraDSM(CameraConsumers consumers, const Clock& clock)
    : V4l2Camera({"/dev/video0", kSourceName, 5, true}, std::move(consumers), clock), mClock(clock) {
  SetClassname("CameraDSMFornt");
}

CameraDSM::~CameraDSM() {
  StopUntilExit();
  OnDeInit();
  kora_ion_free(&mOutput);
  mScaler.Close();
}

int CameraDSM::Init(int width, int height, int fps) {
  mOutputWidth = kOutputWidth;
  mOutputHeight = kOutputHeight;
  // Mirroring is chosen only when the source already has the output size. Then every frame is
  // mirrored into the output image, and otherwise only algorithm frames are scaled into it.
  mMirror = width == kOutputWidth && height == kOutputHeight;
  std::printf("need mirr %d src w %d src h %d dst w %d dst h %d\n", mMirror ? 1 : 0, width, height, mOutputWidth,
              mOutputHeight);

  // The output image must exist with its physical address: the 2D engine
  // writes it and every 3rd frame carries the time stamp in it.
  kora_ion_free(&mOutput);
  mOutput = kora_ion_buffer{};
  // NV12 takes width*height luma bytes plus half as many chroma bytes, e.g. 4x2 gives 8 + 4 = 12.
  const uint32_t outputSize = static_cast<uint32_t>(mOutputWidth * mOutputHeight * 3 / 2);
  if (!kora_ion_new(&mOutput) || !kora_ion_mem_alloc(&mOutput, outputSize) || mOutput.phys == 0) {
    CAMERA_ERROR("output image allocation failed");
    kora_ion_free(&mOutput);
    SendState(CAMERA_STATE_INIT_FAILED);
    return 0;
  }
  kora_ion_mem_flush(&mOutput);

  // A scaler that fails to open is only logged, and init still goes on to the base camera.
  if (!mScaler.Open()) CAMERA_ERROR("g2d open fail");

  return V4l2Camera::Init(width, height, fps);
}

void CameraDSM::SendFrame(V4L2BUF_t* frame) {
  const uint32_t seconds = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(mClock.WallNow().time_since_epoch()).count());

  if (mMirror) ImageMirror(frame, &mOutputFrame);

  // Counting frames 1 to 6, the display gets frames 2, 4 and 6, and the algorithm gets frames 3
  // and 6.
  ++mFrameCounter;
  if (mFrameCounter % 2 == 0 && mConsumers.display) mConsumers.display(frame);

  if (mFrameCounter % 3 == 0) {
    if (!mMirror) ImageScale(frame, &mOutputFrame);
    // Overwrites the first 4 bytes of the luma plane with the seconds, little-endian.
    bytecodec::PutLe32(static_cast<uint8_t*>(mOutput.virt), seconds);
    if (mConsumers.algorithm) mConsumers.algorithm(mOutput.virt, mFrameCounter);
  }

  // Zero means no first second is recorded yet. Frames from the first tv_sec never reach the
  // recorder.
  if (mFirstSecond == 0) {
    mFirstSecond = frame->tv_sec;
    return;
  }
  if (frame->tv_sec == mFirstSecond) return;
  // When mirroring, the recorder gets the mirrored output image rather than the camera frame.
  if (mConsumers.recorder) mConsumers.recorder(mMirror ? &mOutputFrame : frame, 0);
}

void CameraDSM::OnCaptureEnded() {
  if (mConsumers.captureEnded) mConsumers.captureEnded();
}

// Points dst at the output planes, with chroma starting width*height bytes after luma. Index and
// timestamps are copied from the source frame.
void CameraDSM::FillOutput(const V4L2BUF_t* src, V4L2BUF_t* dst) const {
  const uint32_t planeSize = static_cast<uint32_t>(mOutputWidth * mOutputHeight);
  dst->phy_y = mOutput.phys;
  dst->phy_c = mOutput.phys + planeSize;
  dst->vir_y = static_cast<uint8_t*>(mOutput.virt);
  dst->vir_c = dst->vir_y + planeSize;
  dst->width = static_cast<uint32_t>(mOutputWidth);
  dst->height = static_cast<uint32_t>(mOutputHeight);
  dst->index = src->index;
  dst->tv_sec = src->tv_sec;
  dst->tv_usec = src->tv_usec;
}

void CameraDSM::ImageMirror(V4L2BUF_t* src, V4L2BUF_t* dst) {
  mScaler.Mirror(src->phy_y, mOutput.phys, mSourceWidth, mSourceHeight, mOutputWidth, mOutputHeight);
  FillOutput(src, dst);
}

void CameraDSM::ImageScale(V4L2BUF_t* src, V4L2BUF_t* dst) {
  mScaler.Scale(src->phy_y, mOutput.phys, false, mSourceWidth, mSourceHeight, mOutputWidth, mOutputHeight);
  FillOutput(src, dst);
}
