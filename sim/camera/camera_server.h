// The simulated camera's side of a capture node: listens on the node's Unix
// socket, serves one device at a time with CameraWire messages and, while
// streaming, fills the oldest queued buffer at the set rate (paced on the
// steady clock) with the source's picture and the frame mark. A frame that
// finds no queued buffer is dropped and counted, as is every frame time the
// camera itself missed while it was held up.
#ifndef SIM_CAMERA_CAMERA_SERVER_H_
#define SIM_CAMERA_CAMERA_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/camera_wire.h"
#include "sim/camera/driver_timeline.h"
#include "sim/camera/frame_source.h"

class CameraServer {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  CameraServer(FrameSource& source, int fps, const DriverTimeline* timeline);
  ~CameraServer();

  CameraServer(const CameraServer&) = delete;
  CameraServer& operator=(const CameraServer&) = delete;

  // Binds the socket at `hostPath` (mode 0600); a stale socket there is
  // replaced, any other file refuses. False with a reason.
  bool Listen(const std::string& hostPath, std::string* error);
  // The timeline's zero at a steady time (default: the first frame served,
  // announced as "timeline zero (first frame) at monotonic S s").
  void SetZero(SteadyTime zero) { mZero = zero; }
  // Writes one line per served frame to `log` (open, line-buffered, kept
  // by the caller): "<sequence> <monotonic seconds> <state word>".
  void SetFrameLog(FILE* log) { mFrameLog = log; }
  // Serves until `stop` is set (checked at least every 200 ms). Prints the
  // counts every `statsEvery` (zero: never) and at the end.
  void Run(const std::atomic<bool>& stop, std::chrono::seconds statsEvery);

  unsigned long long served() const { return mServed; }
  unsigned long long dropped() const { return mDropped; }

 private:
  void Accept();
  void DropClient(const char* why);
  void ReadClient();
  void Handle(const CameraWire::Message& message);
  void HandleFormat(const CameraWire::Message& message);
  bool HandleBuffers(const CameraWire::Message& message);
  void ServeFrame(SteadyTime now);
  void UnmapBuffers();
  void PrintStats() const;

  FrameSource& mSource;
  int mFps;
  const DriverTimeline* mTimeline;
  std::optional<SteadyTime> mZero;
  FILE* mFrameLog = nullptr;
  std::string mPath;

  int mListen = -1;
  int mClient = -1;
  CameraWire::Decoder mDecoder;
  std::vector<int> mPendingFds;  // received, not yet claimed by a BUFFERS

  struct Buffer {
    uint8_t* data = nullptr;
    size_t length = 0;
  };
  std::vector<Buffer> mBuffers;
  std::deque<uint32_t> mQueue;  // queued buffer indices, oldest first
  std::vector<bool> mQueued;
  bool mStreaming = false;
  SteadyTime mNextFrame;

  uint32_t mSequence = 0;
  unsigned long long mServed = 0;
  unsigned long long mDropped = 0;
};

#endif  // SIM_CAMERA_CAMERA_SERVER_H_
