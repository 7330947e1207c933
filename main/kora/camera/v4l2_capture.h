// The capture side of one V4L2 node as the cameras use it: open, input 0,
// NV12 at the source size, memory-mapped buffers (at most kMaxBuffers
// mapped), stream on/off, and the capture loop that waits for each frame,
// dequeues it into a frame descriptor, hands it to the camera and gives the
// buffer back at once.
//
// The driver camera reports every failure and prints the formats; the
// in-cabin camera works silently but for a failed format read (Options).
// The physical address of a buffer is its mapping offset, as the board's
// capture driver reports it.
#ifndef MAIN_KORA_CAMERA_V4L2_CAPTURE_H_
#define MAIN_KORA_CAMERA_V4L2_CAPTURE_H_

#include <atomic>
#include <cstdint>
#include <functional>

#include "main/kora/camera/v4l2_buf.h"
#include "main/kora/base/clock.h"

class V4l2Capture {
 public:
  static constexpr int kMaxBuffers = 10;

  struct Options {
    const char* device;       // "/dev/video0"
    const char* source;       // source file named by the error lines
    uint32_t requestBuffers;  // buffers asked for (at least 2 must be granted)
    bool verbose;             // the driver camera's messages and format read-back
  };

  // What the capture loop calls: whether to stop, the frame to deliver, the
  // state to report.
  struct Loop {
    std::function<bool()> stopping;
    std::function<void(V4L2BUF_t*)> deliver;
    std::function<void(CAMERA_STATE)> report;
  };

  V4l2Capture(const Options& options, const Clock& clock);
  // Stops streaming, unmaps and closes what is still open.
  ~V4l2Capture();

  V4l2Capture(const V4l2Capture&) = delete;
  V4l2Capture& operator=(const V4l2Capture&) = delete;

  // Each returns 1 on success, 0 on failure.
  // The node must be a character device; opened read-write, non-blocking.
  int OpenDevice();
  // Input 0 (issued directly, not retried).
  int SelectInput();
  // Capabilities, format (NV12 at width x height), 30 frames a second and
  // the buffers (InitMMAP).
  int InitDevice(int width, int height);
  int InitMMAP();
  // Queues every mapped buffer and starts streaming.
  int StartCapture();
  int StopCapture();
  int DeinitDevice();
  int CloseDevice();
  // Dequeues one frame and fills `frame` (addresses of its buffer, source
  // size, index, the driver's time stamp).
  int Dequeue(V4L2BUF_t* frame);
  int ReleaseFrame(int index);
  // Dequeue, deliver, release.
  int ProcessFrame(const std::function<void(V4L2BUF_t*)>& deliver);
  // The capture loop (the camera thread's Run): ends when asked to stop, on
  // a failed wait other than an interrupted one (state 2) and on a failed
  // dequeue (state 4).
  void Run(const Loop& loop);
  // The request, issued again after an interrupted call (EINTR).
  int xioctl(unsigned long request, void* arg);

  bool initialised() const { return mInitialised; }
  bool streaming() const { return mStreaming; }
  int descriptor() const { return mFd; }
  uint32_t bufferCount() const { return mBufferCount; }
  void SetInitialised(bool initialised) { mInitialised = initialised; }

 private:
  const Options mOptions;
  const Clock& mClock;
  // Set on the start-up thread, read by the capture thread.
  std::atomic<bool> mInitialised{false};
  std::atomic<bool> mStreaming{false};
  int mWidth = -1;
  int mHeight = -1;
  int mFd = -1;
  void* mBuffers[kMaxBuffers] = {};
  uint32_t mBufferLength = 0;
  uint32_t mBufferCount = 0;
};

#endif  // MAIN_KORA_CAMERA_V4L2_CAPTURE_H_
