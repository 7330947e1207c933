/*
 * Serves a memory-mapped V4L2 capture over a CameraWire stream to the simulated camera. Open
 * connects and waits for the camera's HELLO, whose four words (width, height, fourcc, fps) become
 * the current format; S_FMT and S_PARM go through Negotiate, which sends FORMAT and requires the
 * HELLO answer to match exactly. REQBUFS allocates IonRegistry regions and sends their descriptors
 * with a BUFFERS message, QBUF sends QUEUE, and DQBUF hands out FRAME messages that Pump read off
 * the socket. Open, Ioctl and Mmap take mMutex, so the private helpers run with it held.
 */
#include "platform/v4l2_socket_node.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "main/kora/base/text_copy.h"
#include "platform/platform_clock.h"

namespace {

// Reported as the node's device_caps and, with V4L2_CAP_DEVICE_CAPS added, as the driver's
// capabilities.
constexpr uint32_t kCapabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;

// Sets errno and returns -1, the failure value of every ioctl path here.
int Fail(int error) {
  errno = error;
  return -1;
}

void CopyName(uint8_t* field, size_t size, const char* text) { CopyText(reinterpret_cast<char*>(field), size, text); }

}  // namespace

// Returns every buffer region to the IonRegistry.
V4l2SocketNode::~V4l2SocketNode() { ReleaseBuffers(); }

int V4l2SocketNode::Open(const std::string& hostPath, int flags) {
  struct stat info;
  // stat fails with its own errno, e.g. ENOENT when no camera socket exists; a file that is not a
  // socket is reported as ENODEV.
  if (stat(hostPath.c_str(), &info) != 0) return -1;
  if (!S_ISSOCK(info.st_mode)) return Fail(ENODEV);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy includes the terminating zero, so the path must be shorter than sun_path.
  if (hostPath.size() >= sizeof(address.sun_path)) return Fail(ENAMETOOLONG);
  std::memcpy(address.sun_path, hostPath.c_str(), hostPath.size() + 1);

  // O_NONBLOCK on the open makes the socket non-blocking; connect may then return EINPROGRESS,
  // which is let through and the HELLO wait decides.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | ((flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS) {
    const int saved = errno;
    close(fd);
    // A refused connection means no camera listens, reported as ENODEV.
    return Fail(saved == ECONNREFUSED ? ENODEV : saved);
  }
  // The lock is taken before mSocket is set, so Pump and AwaitHello run under it as they do
  // everywhere else.
  std::lock_guard<std::mutex> lock(mMutex);
  mSocket = fd;
  CameraWire::Message hello;
  // AwaitHello waits up to kAnswerTime; a camera that closes, breaks the stream, stays silent or
  // greets with an invalid format fails the open.
  if (!AwaitHello(&hello)) {
    close(fd);
    mSocket = -1;
    return Fail(ENODEV);
  }
  mWidth = hello.words[0];
  mHeight = hello.words[1];
  mFourcc = hello.words[2];
  mFps = hello.words[3];
  return fd;
}

int V4l2SocketNode::Ioctl(unsigned long request, void* arg) {
  // Every request served takes a pointer, so a null argument is EFAULT before any dispatch.
  if (arg == nullptr) return Fail(EFAULT);
  std::lock_guard<std::mutex> lock(mMutex);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* caps = static_cast<v4l2_capability*>(arg);
      std::memset(caps, 0, sizeof(*caps));
      CopyName(caps->driver, sizeof(caps->driver), "sim-camera");
      CopyName(caps->card, sizeof(caps->card), "simulated camera");
      CopyName(caps->bus_info, sizeof(caps->bus_info), "platform:sim-camera");
      caps->version = 0x00010000;
      caps->capabilities = kCapabilities | V4L2_CAP_DEVICE_CAPS;
      caps->device_caps = kCapabilities;
      return 0;
    }
    // Only input 0 exists.
    case VIDIOC_S_INPUT:
      return *static_cast<int*>(arg) == 0 ? 0 : Fail(EINVAL);
    case VIDIOC_G_INPUT:
      *static_cast<int*>(arg) = 0;
      return 0;
    case VIDIOC_G_FMT:
      return GetFormat(static_cast<v4l2_format*>(arg));
    case VIDIOC_S_FMT:
      return SetFormat(static_cast<v4l2_format*>(arg));
    case VIDIOC_S_PARM:
      return SetParameters(static_cast<v4l2_streamparm*>(arg));
    case VIDIOC_REQBUFS:
      return RequestBuffers(static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF:
      return QueryBuffer(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_QBUF:
      return Queue(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_DQBUF:
      return Dequeue(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_STREAMON:
      // STREAMON and STREAMOFF carry the buffer type as an int; only video capture is served.
      return *static_cast<int*>(arg) == V4L2_BUF_TYPE_VIDEO_CAPTURE ? StreamOn() : Fail(EINVAL);
    case VIDIOC_STREAMOFF:
      return *static_cast<int*>(arg) == V4L2_BUF_TYPE_VIDEO_CAPTURE ? StreamOff() : Fail(EINVAL);
    default:
      // ENOTTY is what the kernel returns for an ioctl a driver does not know.
      return Fail(ENOTTY);
  }
}

void* V4l2SocketNode::Mmap(void* address, size_t length, int protection, int flags, off_t offset) {
  std::lock_guard<std::mutex> lock(mMutex);
  for (const Buffer& buffer : mBuffers) {
    // The offset selects a buffer by its region's physical address, as QueryBuffer reported it;
    // the region's own descriptor is then mapped from its start.
    if (static_cast<off_t>(buffer.region->phys()) != offset) continue;
    // A matching offset with a zero or oversized length ends the search and fails with EINVAL.
    if (length == 0 || length > buffer.region->length()) break;
    return mmap(address, length, protection, flags, buffer.region->fd(), 0);
  }
  errno = EINVAL;
  return MAP_FAILED;
}

int V4l2SocketNode::GetFormat(v4l2_format* format) const {
  if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
  std::memset(&format->fmt, 0, sizeof(format->fmt));
  v4l2_pix_format& pix = format->fmt.pix;
  pix.width = mWidth;
  pix.height = mHeight;
  pix.pixelformat = mFourcc;
  pix.field = V4L2_FIELD_NONE;
  // One byte per pixel per line; sizeimage comes from CameraWire::ImageSize for the whole frame.
  pix.bytesperline = mWidth;
  pix.sizeimage = CameraWire::ImageSize(mWidth, mHeight);
  pix.colorspace = V4L2_COLORSPACE_REC709;
  return 0;
}

int V4l2SocketNode::SetFormat(v4l2_format* format) {
  if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
  // The format cannot change while streaming or while buffers of the old size are held; REQBUFS
  // with count 0 frees them.
  if (mStreaming || !mBuffers.empty()) return Fail(EBUSY);
  const v4l2_pix_format& pix = format->fmt.pix;
  // Negotiate keeps the current frame rate and sets errno on failure; on success the format is
  // read back from the negotiated state.
  if (!Negotiate(pix.width, pix.height, pix.pixelformat, mFps)) return -1;
  return GetFormat(format);
}

int V4l2SocketNode::SetParameters(v4l2_streamparm* parameters) {
  if (parameters->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
  v4l2_captureparm& capture = parameters->parm.capture;
  const v4l2_fract period = capture.timeperframe;
  if (period.numerator == 0 || period.denominator == 0) return Fail(EINVAL);
  // Integer division: a period of 1/30 gives 30 fps, and 1001/30000 gives 29, since 30000/1001 is
  // 29.97 truncated.
  const uint32_t fps = period.denominator / period.numerator;
  if (!Negotiate(mWidth, mHeight, mFourcc, fps)) return -1;
  capture.capability = V4L2_CAP_TIMEPERFRAME;
  // The answer reports the period as one over the negotiated rate.
  capture.timeperframe = {1, mFps};
  return 0;
}

int V4l2SocketNode::RequestBuffers(v4l2_requestbuffers* request) {
  if (request->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request->memory != V4L2_MEMORY_MMAP) return Fail(EINVAL);
  if (mStreaming) return Fail(EBUSY);
  // Earlier buffers are freed first, so a failed request leaves none.
  ReleaseBuffers();
  // A larger count is cut to CameraWire::kMaxBuffers; the count granted is written back to the
  // caller.
  const uint32_t count = std::min<uint32_t>(request->count, CameraWire::kMaxBuffers);
  const uint32_t length = CameraWire::ImageSize(mWidth, mHeight);
  std::vector<int> fds;
  for (uint32_t i = 0; i < count; ++i) {
    Buffer buffer;
    buffer.region = IonRegistry::Instance().Allocate(length);
    if (buffer.region == nullptr) {
      ReleaseBuffers();
      return Fail(ENOMEM);
    }
    fds.push_back(buffer.region->fd());
    mBuffers.push_back(buffer);
  }
  // With count 0 the BUFFERS message announces zero buffers of length 0.
  mBufferLength = count > 0 ? length : 0;
  // The region descriptors travel with the BUFFERS message so the camera writes into the same
  // memory; if sending fails, all regions are freed and the send's errno is returned.
  if (!CameraWire::Send(mSocket, CameraWire::Make(CameraWire::kBuffers, {count, mBufferLength}), fds.data(),
                        fds.size())) {
    const int saved = errno;
    ReleaseBuffers();
    return Fail(saved);
  }
  request->count = count;
  return 0;
}

int V4l2SocketNode::QueryBuffer(v4l2_buffer* buffer) const {
  if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->index >= mBuffers.size()) return Fail(EINVAL);
  const Buffer& entry = mBuffers[buffer->index];
  buffer->memory = V4L2_MEMORY_MMAP;
  buffer->length = mBufferLength;
  // This is the offset Mmap looks the buffer up by.
  buffer->m.offset = entry.region->phys();
  buffer->flags = V4L2_BUF_FLAG_MAPPED | (entry.queued ? V4L2_BUF_FLAG_QUEUED : 0);
  buffer->field = V4L2_FIELD_NONE;
  return 0;
}

int V4l2SocketNode::Queue(v4l2_buffer* buffer) {
  if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != V4L2_MEMORY_MMAP ||
      buffer->index >= mBuffers.size() || mBuffers[buffer->index].queued) {
    return Fail(EINVAL);
  }
  // The buffer is marked queued only after the camera was told.
  if (!CameraWire::Send(mSocket, CameraWire::Make(CameraWire::kQueue, {buffer->index}))) return -1;
  mBuffers[buffer->index].queued = true;
  buffer->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_QUEUED;
  return 0;
}

int V4l2SocketNode::Dequeue(v4l2_buffer* buffer) {
  if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != V4L2_MEMORY_MMAP) return Fail(EINVAL);
  // Reads without blocking, stopping at the first waiting frame.
  Pump();
  // A frame whose bytes are on their way: wait for the rest of it.
  if (mFrames.empty() && mDecoder.HasPartial()) PumpWithin(std::chrono::milliseconds(50));
  while (!mFrames.empty()) {
    const CameraWire::Message frame = mFrames.front();
    mFrames.pop_front();
    const uint32_t index = frame.words[0];
    // A frame that fails ValidFrame against the buffer count and length, or names a buffer not
    // queued, is counted and skipped, and the loop tries the next waiting frame.
    if (!CameraWire::ValidFrame(frame, static_cast<uint32_t>(mBuffers.size()), mBufferLength) ||
        !mBuffers[index].queued) {
      ++mDropped;
      std::fprintf(stderr, "v4l2 stand-in: FRAME for buffer %u (%u bytes) dropped\n", index, frame.words[2]);
      continue;
    }
    mBuffers[index].queued = false;
    // The timestamp is the platform wall clock at dequeue, not a time sent by the camera.
    const timeval stamp = PlatformClock::WallNow();
    buffer->index = index;
    buffer->bytesused = frame.words[2];
    buffer->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE;
    buffer->field = V4L2_FIELD_NONE;
    buffer->timestamp = stamp;
    // FRAME words: index, sequence, bytes used.
    buffer->sequence = frame.words[1];
    buffer->m.offset = mBuffers[index].region->phys();
    buffer->length = mBufferLength;
    return 0;
  }
  // No frame: ENODEV once the camera closed or broke the stream, else EAGAIN.
  return Fail(Gone() ? ENODEV : EAGAIN);
}

int V4l2SocketNode::StreamOn() {
  // Streaming needs buffers from REQBUFS first.
  if (mBuffers.empty()) return Fail(EINVAL);
  if (!CameraWire::Send(mSocket, CameraWire::Make(CameraWire::kStreamOn, {}))) return -1;
  mStreaming = true;
  return 0;
}

int V4l2SocketNode::StreamOff() {
  // The stream is off on this side whether or not the camera still listens.
  CameraWire::Send(mSocket, CameraWire::Make(CameraWire::kStreamOff, {}));
  mStreaming = false;
  // Every buffer returns to the application and waiting frames are discarded; buffers must be
  // queued again before the next stream.
  for (Buffer& buffer : mBuffers) buffer.queued = false;
  mFrames.clear();
  return 0;
}

void V4l2SocketNode::Pump() {
  // Nothing is read after the peer closed or the decoder broke.
  if (mSocket < 0 || Gone()) return;
  // One message at a time, and none beyond the first waiting frame: later
  // frames stay in the socket, so select() on it still reports them, as a
  // capture driver reports a done buffer. (Frames read ahead would wait
  // unseen until the next one arrived, a lag that never recovers.)
  while (mFrames.empty()) {
    uint8_t chunk[CameraWire::kMaxMessage];
    // Asking for no more than the decoder wants keeps each read within the current message,
    // leaving later messages in the socket.
    const long n = CameraWire::Receive(mSocket, chunk, std::min(mDecoder.Wanted(), sizeof(chunk)), nullptr,
                                       MSG_DONTWAIT);
    // A read of 0 bytes on a stream socket means the camera closed its end.
    if (n == 0) {
      mPeerClosed = true;
      break;
    }
    if (n < 0) {
      // EAGAIN only means nothing waits; any other error counts as the camera gone.
      if (errno != EAGAIN && errno != EWOULDBLOCK) mPeerClosed = true;
      break;
    }
    mDecoder.Feed(chunk, static_cast<size_t>(n));
    CameraWire::Message message;
    CameraWire::Decoder::Result result;
    while ((result = mDecoder.Next(&message)) == CameraWire::Decoder::kMessage) {
      if (message.type == CameraWire::kFrame) {
        // Never more frames waiting than buffers exist: anything beyond is
        // a confused camera.
        if (mFrames.size() < CameraWire::kMaxBuffers) {
          mFrames.push_back(message);
        } else {
          ++mDropped;
        }
      } else if (message.type == CameraWire::kHello) {
        // Only the last 4 HELLOs are kept.
        mAnswers.push_back(message);
        if (mAnswers.size() > 4) mAnswers.pop_front();
      }
      // Messages meant for the camera are ignored.
    }
    // Ends this pump; the messages decoded before the break stay handled.
    if (result == CameraWire::Decoder::kBroken) {
      std::fprintf(stderr, "v4l2 stand-in: camera stream broken\n");
      break;
    }
  }
}

void V4l2SocketNode::PumpWithin(std::chrono::milliseconds bound) {
  // poll's timeout is the bound; an EINTR retries with the full bound again.
  pollfd entry{mSocket, POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, static_cast<int>(bound.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready > 0) Pump();
}

bool V4l2SocketNode::AwaitHello(CameraWire::Message* hello) {
  // The deadline is fixed once, so repeated pumping cannot stretch the wait past kAnswerTime.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
  while (true) {
    Pump();
    if (!mAnswers.empty()) {
      *hello = mAnswers.front();
      mAnswers.pop_front();
      // The first HELLO decides: an invalid one fails without waiting for another.
      if (CameraWire::ValidFormat(*hello)) return true;
      std::fprintf(stderr, "v4l2 stand-in: camera sent an invalid format\n");
      return false;
    }
    if (Gone()) return false;
    // Rounded down to whole milliseconds, so less than 1 ms left ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    PumpWithin(left);
  }
}

bool V4l2SocketNode::Negotiate(uint32_t width, uint32_t height, uint32_t fourcc, uint32_t fps) {
  // The wanted format is checked locally first, so an invalid one is EINVAL without contacting the
  // camera.
  const CameraWire::Message wanted = CameraWire::Make(CameraWire::kFormat, {width, height, fourcc, fps});
  if (!CameraWire::ValidFormat(wanted)) {
    errno = EINVAL;
    return false;
  }
  // Drops HELLOs pumped earlier so they are not taken as the answer to this FORMAT.
  mAnswers.clear();
  if (!CameraWire::Send(mSocket, wanted)) return false;
  CameraWire::Message answer;
  if (!AwaitHello(&answer)) {
    errno = Gone() ? ENODEV : ETIMEDOUT;
    return false;
  }
  // The camera's answer becomes the current format even when it differs, so after a refusal G_FMT
  // reports what the camera actually uses.
  mWidth = answer.words[0];
  mHeight = answer.words[1];
  mFourcc = answer.words[2];
  mFps = answer.words[3];
  if (mWidth != width || mHeight != height || mFourcc != fourcc || mFps != fps) {
    errno = EINVAL;
    return false;
  }
  return true;
}

void V4l2SocketNode::ReleaseBuffers() {
  // Regions are released by physical address; clearing mBuffers then drops the shared pointers.
  for (const Buffer& buffer : mBuffers) IonRegistry::Instance().Release(buffer.region->phys());
  mBuffers.clear();
  mBufferLength = 0;
}
