/*
 * Drives one V4L2 capture node through its life. It opens the node and checks it is a character
 * device, selects input 0, and sets NV12 at the requested size with a 30 fps request. It then
 * requests and maps buffers, queues them and starts the stream. The loop waits with select,
 * dequeues one frame, delivers it and requeues it at once. Teardown stops the stream, unmaps and
 * closes, and the destructor repeats it. Errors are printed only for verbose options.
 */
#include "main/kora/camera/v4l2_capture.h"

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

#include "main/kora/base/device_debug.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/error_line.h"
#include "main/kora/base/singleton.h"
#include "main/kora/state/state_manager.h"
#include "platform/device_nodes.h"

namespace {

// The pause after setting the format and after stream-on before the device is used.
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

// An error line of the camera's source file, only for the verbose camera.
#define CAPTURE_ERROR(format, ...)                                                 \
  do {                                                                             \
    if (mOptions.verbose) KORA_ERROR_LINE(mOptions.source, format, ##__VA_ARGS__); \
  } while (0)

V4l2Capture::V4l2Capture(const Options& options, const Clock& clock) : mOptions(options), mClock(clock) {}

V4l2Capture::~V4l2Capture() {
  StopCapture();
  DeinitDevice();
  CloseDevice();
}

int V4l2Capture::xioctl(unsigned long request, void* arg) {
  int result;
  // An interrupted ioctl is retried, and each retry is counted as a camera error.
  while ((result = DeviceNodes::Ioctl(mFd, request, arg)) < 0 && errno == EINTR) {
    Singleton<StateManager>::Instance()->IncreaseCamErrCnt();
  }
  return result;
}

int V4l2Capture::OpenDevice() {
  struct stat info;
  // Checked with stat first, so that only a character device is opened.
  if (DeviceNodes::Stat(mOptions.device, &info) != 0 || !S_ISCHR(info.st_mode)) return 0;
  // Non-blocking, so DQBUF returns EAGAIN instead of blocking; Run waits with select instead.
  mFd = DeviceNodes::Open(mOptions.device, O_RDWR | O_NONBLOCK);
  return mFd >= 0 ? 1 : 0;
}

int V4l2Capture::SelectInput() {
  int input = 0;
  // Called directly, so an EINTR here is a failure and is not retried.
  return DeviceNodes::Ioctl(mFd, VIDIOC_S_INPUT, &input) < 0 ? 0 : 1;
}

int V4l2Capture::InitDevice(int width, int height) {
  mWidth = width;
  mHeight = height;
  v4l2_capability capability{};
  if (xioctl(VIDIOC_QUERYCAP, &capability) < 0) return 0;
  if ((capability.capabilities & V4L2_CAP_VIDEO_CAPTURE) == 0) {
    CAPTURE_ERROR("%s is not video capture device", mOptions.device);
    return 0;
  }
  if ((capability.capabilities & V4L2_CAP_STREAMING) == 0) {
    CAPTURE_ERROR("%s does not support streaming i/o", mOptions.device);
    return 0;
  }

  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(VIDIOC_G_FMT, &format) < 0) {
    DeviceDebug::Print(DeviceDebug::White, "get tvin signal failed.\n%s\n", "");
    return 0;
  }
  // Prints the driver's current width and height next to the requested ones.
  std::printf("camera %d %d %d %d\n", format.fmt.pix.width, mWidth, format.fmt.pix.height, mHeight);

  // Zeroed again, so only the fields set below are sent with S_FMT.
  std::memset(&format, 0, sizeof(format));
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = static_cast<uint32_t>(mWidth);
  format.fmt.pix.height = static_cast<uint32_t>(mHeight);
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  if (xioctl(VIDIOC_S_FMT, &format) < 0) {
    CAPTURE_ERROR("VIDIOC_SUBDEV_S_FMT error");
    return 0;
  }

  mClock.SleepFor(kSettle);
  if (mOptions.verbose) {
    std::memset(&format, 0, sizeof(format));
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(VIDIOC_G_FMT, &format) < 0) return 0;
    mClock.SleepFor(kSettle);
    const uint32_t fourcc = format.fmt.pix.pixelformat;
    std::printf("CAMERA Width: %d\n", format.fmt.pix.width);
    std::printf("CAMERA Height: %d\n", format.fmt.pix.height);
    std::printf("CAMERA Pixel Format: %c%c%c%c\n", fourcc & 0xFF, (fourcc >> 8) & 0xFF, (fourcc >> 16) & 0xFF,
                (fourcc >> 24) & 0xFF);
  }

  // 30 frames a second whatever fps says; the outcome is only logged (on
  // the error line, also when it worked).
  v4l2_streamparm parameters{};
  parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parameters.parm.capture.capturemode = 2;
  parameters.parm.capture.timeperframe.numerator = 1;
  parameters.parm.capture.timeperframe.denominator = 30;
  if (xioctl(VIDIOC_S_PARM, &parameters) < 0) {
    CAPTURE_ERROR("v4l2setCaptureParams failed, %s\n", std::strerror(errno));
  } else {
    CAPTURE_ERROR("v4l2setCaptureParams ok\n");
  }

  return InitMMAP();
}

int V4l2Capture::InitMMAP() {
  v4l2_requestbuffers request{};
  request.count = mOptions.requestBuffers;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (xioctl(VIDIOC_REQBUFS, &request) < 0) {
    if (errno == EINVAL) {
      CAPTURE_ERROR("%s does not support memory mapping", mOptions.device);
    } else {
      CAPTURE_ERROR("VIDIOC_REQBUFS error");
    }
    return 0;
  }
  if (mOptions.verbose) std::printf("cam buf req.count: %d%s\n", request.count, "");
  // Fewer than 2 granted buffers are rejected, even though the request itself succeeded.
  if (request.count < 2) {
    CAPTURE_ERROR("Insufficient buffer memory on %s", mOptions.device);
    return 0;
  }

  // Only kMaxBuffers buffers are kept: a larger grant leaves the rest
  // unmapped and never queued.
  const uint32_t count = std::min<uint32_t>(request.count, kMaxBuffers);
  for (uint32_t index = 0; index < count; ++index) {
    v4l2_buffer buffer = MappedBuffer(index);
    if (xioctl(VIDIOC_QUERYBUF, &buffer) < 0) {
      CAPTURE_ERROR("VIDIOC_QUERYBUF error");
      return 0;
    }
    void* address = DeviceNodes::Mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, mFd,
                                      static_cast<off_t>(buffer.m.offset));
    if (address == MAP_FAILED) {
      CAPTURE_ERROR("mmap error");
      return 0;
    }
    mBuffers[index] = address;
    // One length is kept for all buffers; DeinitDevice unmaps every buffer with the last length
    // queried.
    mBufferLength = buffer.length;
    // Counts the buffers mapped so far, so a failure partway through still lets DeinitDevice unmap
    // those buffers.
    mBufferCount = index + 1;
  }
  return 1;
}

int V4l2Capture::StartCapture() {
  // Queues every mapped buffer; a failure partway through returns 0 with some buffers already
  // queued and the stream not started.
  for (uint32_t index = 0; index < mBufferCount; ++index) {
    v4l2_buffer buffer = MappedBuffer(index);
    if (xioctl(VIDIOC_QBUF, &buffer) < 0) {
      CAPTURE_ERROR("VIDIOC_QBUF error");
      return 0;
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(VIDIOC_STREAMON, &type) < 0) {
    CAPTURE_ERROR("VIDIOC_STREAMON error");
    return 0;
  }
  mClock.SleepFor(kSettle);
  mStreaming = true;
  return 1;
}

int V4l2Capture::StopCapture() {
  // With no descriptor this gives 0, and OnDeInit's chain then skips unmapping and closing.
  if (mFd < 0) return 0;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(VIDIOC_STREAMOFF, &type) < 0) return 0;
  mStreaming = false;
  return 1;
}

int V4l2Capture::DeinitDevice() {
  int result = 1;
  for (uint32_t index = 0; index < mBufferCount; ++index) {
    // A munmap failure only lowers the result; every pointer is still cleared and the count reset.
    if (mBuffers[index] != nullptr && munmap(mBuffers[index], mBufferLength) != 0) result = 0;
    mBuffers[index] = nullptr;
  }
  mBufferCount = 0;
  mInitialised = false;
  return result;
}

int V4l2Capture::CloseDevice() {
  if (mFd < 0) return 0;
  const int result = DeviceNodes::Close(mFd);
  mFd = -1;
  return result == 0 ? 1 : 0;
}

int V4l2Capture::Dequeue(V4L2BUF_t* frame) {
  // Index 0 is a placeholder; the driver fills in the index of the buffer it returns.
  v4l2_buffer buffer = MappedBuffer(0);
  if (xioctl(VIDIOC_DQBUF, &buffer) < 0) {
    if (errno == EAGAIN) {
      CAPTURE_ERROR("VIDIOC_DQBUF EAGAIN error");
    } else {
      CAPTURE_ERROR("VIDIOC_DQBUF error");
    }
    return 0;
  }
  // Only buffers this camera mapped and queued can come back.
  if (buffer.index >= mBufferCount) {
    CAPTURE_ERROR("VIDIOC_DQBUF error");
    return 0;
  }
  // The chroma offset comes from the requested size: 1280 x 720 gives 921600.
  const uint32_t planeSize = static_cast<uint32_t>(mWidth * mHeight);
  *frame = V4L2BUF_t{};
  // phy_y carries the buffer's m.offset as the driver reports it.
  frame->phy_y = buffer.m.offset;
  frame->phy_c = frame->phy_y + planeSize;
  frame->vir_y = static_cast<uint8_t*>(mBuffers[buffer.index]);
  frame->vir_c = frame->vir_y + planeSize;
  frame->width = static_cast<uint32_t>(mWidth);
  frame->height = static_cast<uint32_t>(mHeight);
  frame->index = buffer.index;
  frame->tv_sec = static_cast<uint32_t>(buffer.timestamp.tv_sec);
  frame->tv_usec = static_cast<uint32_t>(buffer.timestamp.tv_usec);
  return 1;
}

int V4l2Capture::ReleaseFrame(int index) {
  v4l2_buffer buffer = MappedBuffer(static_cast<uint32_t>(index));
  if (xioctl(VIDIOC_QBUF, &buffer) < 0) {
    CAPTURE_ERROR("VIDIOC_DQBUF error [%d]", index);
    return 0;
  }
  return 1;
}

int V4l2Capture::ProcessFrame(const std::function<void(V4L2BUF_t*)>& deliver) {
  V4L2BUF_t frame;
  if (!Dequeue(&frame)) return 0;
  deliver(&frame);
  // The buffer is requeued as soon as deliver returns, so consumers must finish with its memory
  // during the call. A requeue failure is ignored.
  ReleaseFrame(static_cast<int>(frame.index));
  return 1;
}

void V4l2Capture::Run(const Loop& loop) {
  if (mFd == -1) return;
  while (!loop.stopping()) {
    if (!mInitialised) {
      // Before Init has completed, the loop polls every 50 ms.
      DeviceThread::Sleep(50);
      continue;
    }
    // The wait set is built anew for every wait.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(mFd, &readable);
    // Reset before each wait, because Linux select may change the timeout it is given.
    timeval timeout{1, 0};
    const int ready = select(mFd + 1, &readable, nullptr, nullptr, &timeout);
    // While the stream is off, the select result is ignored and the loop waits again.
    if (!mStreaming) continue;
    if (ready < 0) {
      // An interrupted wait is retried; any other wait error ends the thread.
      if (errno == EINTR) continue;
      loop.report(CAMERA_STATE_WAIT_FAILED);
      return;
    }
    if (ready == 0) {
      loop.report(CAMERA_STATE_NO_FRAME);
      continue;
    }
    if (!ProcessFrame(loop.deliver)) {
      if (mOptions.verbose) DeviceDebug::Print(DeviceDebug::White, "ProcessFrame error !!!%s\n", "");
      loop.report(CAMERA_STATE_DEQUEUE_FAILED);
      return;
    }
    // Every delivered frame is reported, and a frame is delivered only after it has been dequeued.
    loop.report(CAMERA_STATE_FRAME);
  }
}
