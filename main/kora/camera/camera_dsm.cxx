#include "main/kora/camera/camera_dsm.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "main/kora/byte_codec.h"
#include "main/kora/device_debug.h"
#include "main/kora/state_manager.h"
#include "platform/device_nodes.h"

namespace {

constexpr char kSourceName[] = "camera/camera_dsm.cxx";
constexpr char kDevice[] = "/dev/video0";
constexpr uint32_t kRequestedBuffers = 5;
constexpr std::chrono::milliseconds kSettle{100};

// The description of a memory-mapped capture buffer for the buffer requests.
v4l2_buffer MappedBuffer(uint32_t index) {
  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  buffer.index = index;
  return buffer;
}

}  // namespace

// An error line of this unit: source file, function and line, the message,
// the empty suffix.
#define CAMERA_ERROR(format, ...)                                                                                  \
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default, "%s:%s:%d: error: " format "%s\n", \
                     kSourceName, __func__, __LINE__, ##__VA_ARGS__, "")

CameraDSM::CameraDSM(CameraConsumers consumers, const Clock& clock)
    : mConsumers(std::move(consumers)), mClock(clock) {
  SetClassname("CameraDSMFornt");
}

CameraDSM::~CameraDSM() {
  StopUntilExit();
  OnDeInit();
  kora_ion_free(&mOutput);
  mScaler.Close();
}

ScMemOpsS* CameraDSM::GetCameraMemops() { return mMemops; }

void CameraDSM::SendState(CAMERA_STATE /*state*/) {}

int CameraDSM::Init(int width, int height, int fps) {
  mFps = fps;
  mOutputWidth = kOutputWidth;
  mOutputHeight = kOutputHeight;
  mSourceWidth = width;
  mSourceHeight = height;
  mMirror = width == kOutputWidth && height == kOutputHeight;
  std::printf("need mirr %d src w %d src h %d dst w %d dst h %d\n", mMirror ? 1 : 0, mSourceWidth, mSourceHeight,
              mOutputWidth, mOutputHeight);

  // The output image must exist with its physical address: the 2D engine
  // writes it and every 3rd frame carries the time stamp in it.
  kora_ion_free(&mOutput);
  mOutput = kora_ion_buffer{};
  const uint32_t outputSize = static_cast<uint32_t>(mOutputWidth * mOutputHeight * 3 / 2);
  if (!kora_ion_new(&mOutput) || !kora_ion_mem_alloc(&mOutput, outputSize) || mOutput.phys == 0) {
    CAMERA_ERROR("output image allocation failed");
    kora_ion_free(&mOutput);
    SendState(CAMERA_STATE_INIT_FAILED);
    return 0;
  }
  kora_ion_mem_flush(&mOutput);

  if (!mScaler.Open()) CAMERA_ERROR("g2d open fail");

  if (!OpenDevice()) {
    CAMERA_ERROR("OpenDevice error !!!");
    SendState(CAMERA_STATE_INIT_FAILED);
    return 0;
  }
  int input = 0;
  if (DeviceNodes::Ioctl(mFd, VIDIOC_S_INPUT, &input) < 0) {
    CAMERA_ERROR("VIDIOC_S_INPUT error!");
    SendState(CAMERA_STATE_INIT_FAILED);
    return 0;
  }
  if (!InitDevice()) {
    CAMERA_ERROR("InitDevice error !!!");
    SendState(CAMERA_STATE_INIT_FAILED);
    return 0;
  }
  mInitialised = true;
  return 1;
}

int CameraDSM::OpenDevice() {
  struct stat info;
  if (DeviceNodes::Stat(kDevice, &info) != 0 || !S_ISCHR(info.st_mode)) return 0;
  mFd = DeviceNodes::Open(kDevice, O_RDWR | O_NONBLOCK);
  return mFd >= 0 ? 1 : 0;
}

int CameraDSM::InitDevice() {
  v4l2_capability capability{};
  if (xioctl(mFd, VIDIOC_QUERYCAP, &capability) < 0) return 0;
  if ((capability.capabilities & V4L2_CAP_VIDEO_CAPTURE) == 0) {
    CAMERA_ERROR("%s is not video capture device", kDevice);
    return 0;
  }
  if ((capability.capabilities & V4L2_CAP_STREAMING) == 0) {
    CAMERA_ERROR("%s does not support streaming i/o", kDevice);
    return 0;
  }

  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(mFd, VIDIOC_G_FMT, &format) < 0) {
    DeviceDebug::Print(DeviceDebug::White, "get tvin signal failed.\n%s\n", "");
    return 0;
  }
  std::printf("camera %d %d %d %d\n", format.fmt.pix.width, mSourceWidth, format.fmt.pix.height, mSourceHeight);

  std::memset(&format, 0, sizeof(format));
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = static_cast<uint32_t>(mSourceWidth);
  format.fmt.pix.height = static_cast<uint32_t>(mSourceHeight);
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  if (xioctl(mFd, VIDIOC_S_FMT, &format) < 0) {
    CAMERA_ERROR("VIDIOC_SUBDEV_S_FMT error");
    return 0;
  }

  mClock.SleepFor(kSettle);
  std::memset(&format, 0, sizeof(format));
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(mFd, VIDIOC_G_FMT, &format) < 0) return 0;
  mClock.SleepFor(kSettle);
  const uint32_t fourcc = format.fmt.pix.pixelformat;
  std::printf("CAMERA Width: %d\n", format.fmt.pix.width);
  std::printf("CAMERA Height: %d\n", format.fmt.pix.height);
  std::printf("CAMERA Pixel Format: %c%c%c%c\n", fourcc & 0xFF, (fourcc >> 8) & 0xFF, (fourcc >> 16) & 0xFF,
              (fourcc >> 24) & 0xFF);

  // 30 frames a second whatever fps says; the outcome is only logged (on
  // the error line, also when it worked).
  v4l2_streamparm parameters{};
  parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parameters.parm.capture.capturemode = 2;
  parameters.parm.capture.timeperframe.numerator = 1;
  parameters.parm.capture.timeperframe.denominator = 30;
  if (xioctl(mFd, VIDIOC_S_PARM, &parameters) < 0) {
    CAMERA_ERROR("v4l2setCaptureParams failed, %s\n", std::strerror(errno));
  } else {
    CAMERA_ERROR("v4l2setCaptureParams ok\n");
  }

  return InitMMAP();
}

int CameraDSM::InitMMAP() {
  v4l2_requestbuffers request{};
  request.count = kRequestedBuffers;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (xioctl(mFd, VIDIOC_REQBUFS, &request) < 0) {
    if (errno == EINVAL) {
      CAMERA_ERROR("%s does not support memory mapping", kDevice);
    } else {
      CAMERA_ERROR("VIDIOC_REQBUFS error");
    }
    return 0;
  }
  std::printf("cam buf req.count: %d%s\n", request.count, "");
  if (request.count < 2) {
    CAMERA_ERROR("Insufficient buffer memory on %s", kDevice);
    return 0;
  }

  // Only kMaxBuffers buffers are kept: a larger grant leaves the rest
  // unmapped and never queued.
  const uint32_t count = std::min<uint32_t>(request.count, kMaxBuffers);
  for (uint32_t index = 0; index < count; ++index) {
    v4l2_buffer buffer = MappedBuffer(index);
    if (xioctl(mFd, VIDIOC_QUERYBUF, &buffer) < 0) {
      CAMERA_ERROR("VIDIOC_QUERYBUF error");
      return 0;
    }
    void* address = DeviceNodes::Mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, mFd,
                                      static_cast<off_t>(buffer.m.offset));
    if (address == MAP_FAILED) {
      CAMERA_ERROR("mmap error");
      return 0;
    }
    mBuffers[index] = address;
    mBufferLength = buffer.length;
    mBufferCount = index + 1;
  }
  return 1;
}

int CameraDSM::StreamOn() {
  if (!StartCapture()) {
    CAMERA_ERROR("startDevice error !!!");
    SendState(CAMERA_STATE_INIT_FAILED);
    return 0;
  }
  return 1;
}

int CameraDSM::StartCapture() {
  for (uint32_t index = 0; index < mBufferCount; ++index) {
    v4l2_buffer buffer = MappedBuffer(index);
    if (xioctl(mFd, VIDIOC_QBUF, &buffer) < 0) {
      CAMERA_ERROR("VIDIOC_QBUF error");
      return 0;
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(mFd, VIDIOC_STREAMON, &type) < 0) {
    CAMERA_ERROR("VIDIOC_STREAMON error");
    return 0;
  }
  mClock.SleepFor(kSettle);
  mStreaming = true;
  return 1;
}

int CameraDSM::StopCapture() {
  if (mFd < 0) return 0;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(mFd, VIDIOC_STREAMOFF, &type) < 0) return 0;
  mStreaming = false;
  return 1;
}

int CameraDSM::DeinitDevice() {
  int result = 1;
  for (uint32_t index = 0; index < mBufferCount; ++index) {
    if (mBuffers[index] != nullptr && munmap(mBuffers[index], mBufferLength) != 0) result = 0;
    mBuffers[index] = nullptr;
  }
  mBufferCount = 0;
  mInitialised = false;
  return result;
}

int CameraDSM::CloseDevice() {
  if (mFd < 0) return 0;
  const int result = DeviceNodes::Close(mFd);
  mFd = -1;
  return result == 0 ? 1 : 0;
}

void CameraDSM::OnDeInit() {
  DeviceThread::OnDeInit();
  if (StopCapture() && DeinitDevice()) CloseDevice();
}

void CameraDSM::Run() {
  if (mFd == -1) return;
  while (!IsStopping()) {
    if (!mInitialised) {
      DeviceThread::Sleep(50);
      continue;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(mFd, &readable);
    timeval timeout{1, 0};
    const int ready = select(mFd + 1, &readable, nullptr, nullptr, &timeout);
    if (!mStreaming) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      SendState(CAMERA_STATE_WAIT_FAILED);
      return;
    }
    if (ready == 0) {
      SendState(CAMERA_STATE_NO_FRAME);
      continue;
    }
    if (!ProcessFrame()) {
      DeviceDebug::Print(DeviceDebug::White, "ProcessFrame error !!!%s\n", "");
      SendState(CAMERA_STATE_DEQUEUE_FAILED);
      return;
    }
    SendState(CAMERA_STATE_FRAME);
  }
}

int CameraDSM::ProcessFrame() {
  v4l2_buffer buffer = MappedBuffer(0);
  if (xioctl(mFd, VIDIOC_DQBUF, &buffer) < 0) {
    if (errno == EAGAIN) {
      CAMERA_ERROR("VIDIOC_DQBUF EAGAIN error");
    } else {
      CAMERA_ERROR("VIDIOC_DQBUF error");
    }
    return 0;
  }
  // Only buffers this camera mapped and queued can come back.
  if (buffer.index >= mBufferCount) {
    CAMERA_ERROR("VIDIOC_DQBUF error");
    return 0;
  }

  const uint32_t planeSize = static_cast<uint32_t>(mSourceWidth * mSourceHeight);
  V4L2BUF_t frame{};
  frame.phy_y = buffer.m.offset;
  frame.phy_c = frame.phy_y + planeSize;
  frame.vir_y = static_cast<uint8_t*>(mBuffers[buffer.index]);
  frame.vir_c = frame.vir_y + planeSize;
  frame.width = static_cast<uint32_t>(mSourceWidth);
  frame.height = static_cast<uint32_t>(mSourceHeight);
  frame.index = buffer.index;
  frame.tv_sec = static_cast<uint32_t>(buffer.timestamp.tv_sec);
  frame.tv_usec = static_cast<uint32_t>(buffer.timestamp.tv_usec);
  SendFrame(&frame);
  ReleaseFrame(static_cast<int>(buffer.index));
  return 1;
}

int CameraDSM::ReleaseFrame(int index) {
  v4l2_buffer buffer = MappedBuffer(static_cast<uint32_t>(index));
  if (xioctl(mFd, VIDIOC_QBUF, &buffer) < 0) {
    CAMERA_ERROR("VIDIOC_DQBUF error [%d]", index);
    return 0;
  }
  return 1;
}

void CameraDSM::SendFrame(V4L2BUF_t* frame) {
  const uint32_t seconds = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(mClock.WallNow().time_since_epoch()).count());

  if (mMirror) ImageMirror(frame, &mOutputFrame);

  ++mFrameCounter;
  if (mFrameCounter % 2 == 0 && mConsumers.display) mConsumers.display(frame);

  if (mFrameCounter % 3 == 0) {
    if (!mMirror) ImageScale(frame, &mOutputFrame);
    bytecodec::PutLe32(static_cast<uint8_t*>(mOutput.virt), seconds);
    if (mConsumers.algorithm) mConsumers.algorithm(mOutput.virt, mFrameCounter);
  }

  if (mFirstSecond == 0) {
    mFirstSecond = frame->tv_sec;
    return;
  }
  if (frame->tv_sec == mFirstSecond) return;
  if (mConsumers.recorder) mConsumers.recorder(mMirror ? &mOutputFrame : frame, 0);
}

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

int CameraDSM::xioctl(int fd, unsigned long request, void* arg) {
  int result;
  while ((result = DeviceNodes::Ioctl(fd, request, arg)) < 0 && errno == EINTR) {
    Singleton<StateManager>::Instance()->IncreaseCamErrCnt();
  }
  return result;
}
