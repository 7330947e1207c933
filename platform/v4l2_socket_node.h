// Stand-in for a V4L2 capture node (/dev/video0, /dev/video1) whose file is
// the Unix stream socket of the simulated camera (sim/camera), spoken to with
// CameraWire messages. It serves the requests of a memory-mapped capture:
// S_INPUT/G_INPUT, QUERYCAP, G_FMT, S_FMT (NV12; a size the camera refuses
// fails with EINVAL), S_PARM (frame rate), REQBUFS (buffers taken from the
// IonRegistry and handed to the camera as memfds), QUERYBUF (the offset is
// the buffer's physical address, as the box's driver reports it), mmap at
// that offset, QBUF, DQBUF (EAGAIN while no frame waits, stamped with the
// platform wall clock; ENODEV once the camera is gone), STREAMON, STREAMOFF.
// select() on the descriptor waits on the socket itself: a frame is read
// from it only when the one before was dequeued.
#ifndef PLATFORM_V4L2_SOCKET_NODE_H_
#define PLATFORM_V4L2_SOCKET_NODE_H_

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/camera_wire.h"
#include "platform/device_nodes.h"
#include "platform/ion_registry.h"

struct v4l2_buffer;
struct v4l2_format;
struct v4l2_requestbuffers;
struct v4l2_streamparm;

class V4l2SocketNode : public NodeStandIn {
 public:
  // How long the camera may take to greet or to answer a FORMAT.
  static constexpr std::chrono::milliseconds kAnswerTime{2000};

  ~V4l2SocketNode() override;

  int Open(const std::string& hostPath, int flags) override;
  int Ioctl(unsigned long request, void* arg) override;
  void* Mmap(void* address, size_t length, int protection, int flags, off_t offset) override;

 private:
  struct Buffer {
    std::shared_ptr<IonRegistry::Region> region;
    bool queued = false;
  };

  int GetFormat(v4l2_format* format) const;
  int SetFormat(v4l2_format* format);
  int SetParameters(v4l2_streamparm* parameters);
  int RequestBuffers(v4l2_requestbuffers* request);
  int QueryBuffer(v4l2_buffer* buffer) const;
  int Queue(v4l2_buffer* buffer);
  int Dequeue(v4l2_buffer* buffer);
  int StreamOn();
  int StreamOff();

  // Reads what the socket holds without waiting, up to the first waiting
  // FRAME (kept in order; later ones stay in the socket); a HELLO becomes
  // the answer.
  void Pump();
  // Waits up to `bound` for the socket to become readable, then pumps.
  void PumpWithin(std::chrono::milliseconds bound);
  bool AwaitHello(CameraWire::Message* hello);
  // Sends FORMAT and takes the camera's answer; false (EINVAL) when the
  // camera did not accept exactly this format.
  bool Negotiate(uint32_t width, uint32_t height, uint32_t fourcc, uint32_t fps);
  void ReleaseBuffers();
  bool Gone() const { return mPeerClosed || mDecoder.broken(); }

  mutable std::mutex mMutex;
  int mSocket = -1;
  CameraWire::Decoder mDecoder;
  bool mPeerClosed = false;
  std::deque<CameraWire::Message> mFrames;
  std::deque<CameraWire::Message> mAnswers;

  uint32_t mWidth = 0;
  uint32_t mHeight = 0;
  uint32_t mFourcc = 0;
  uint32_t mFps = 0;

  std::vector<Buffer> mBuffers;
  uint32_t mBufferLength = 0;
  bool mStreaming = false;
  uint32_t mDropped = 0;
};

#endif  // PLATFORM_V4L2_SOCKET_NODE_H_
