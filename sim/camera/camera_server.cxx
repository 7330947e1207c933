/*
 * Serves simulated camera frames to one device client at a time over a Unix stream socket. Run
 * polls the listening socket and the client, feeds received bytes and passed descriptors to the
 * decoder and dispatches each message through Handle. The client hands over buffer descriptors
 * with BUFFERS, which are mapped shared, then queues buffer indices and turns streaming on. At
 * each frame time ServeFrame renders the source into the oldest queued buffer, paints a mark
 * carrying the timeline's state and id at that moment and sends a FRAME message. The sequence,
 * served and dropped counters and the timeline zero outlast a client.
 */
#include "sim/camera/camera_server.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/common/frame_mark.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// The poll never sleeps longer than this, so the stop flag is checked at least every 200 ms.
constexpr milliseconds kLongestWait{200};
constexpr size_t kMaxBufferLength = 64u * 1024 * 1024;

// Seconds of the steady clock (CLOCK_MONOTONIC): other programs of the
// board (the account of scripts/sim, benchmarks) compare them with theirs.
double Monotonic(steady_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

CameraServer::CameraServer(FrameSource& source, int fps, const DriverTimeline* timeline)
    : mSource(source), mFps(fps), mTimeline(timeline) {}

CameraServer::~CameraServer() {
  if (mClient >= 0) DropClient("camera ends");
  if (mListen >= 0) {
    close(mListen);
    unlink(mPath.c_str());
  }
}

// The path plus its terminating NUL must fit in sun_path. An existing socket file is unlinked
// before binding, and any other kind of file is refused. The socket is non-blocking, mode 0600,
// with a backlog of 2.
bool CameraServer::Listen(const std::string& hostPath, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (hostPath.size() >= sizeof(address.sun_path)) {
    *error = hostPath + ": path too long for a socket";
    return false;
  }
  struct stat info;
  if (lstat(hostPath.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      *error = hostPath + " exists and is not a socket";
      return false;
    }
    unlink(hostPath.c_str());
  }
  std::memcpy(address.sun_path, hostPath.c_str(), hostPath.size() + 1);
  mListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (mListen < 0 || bind(mListen, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      chmod(hostPath.c_str(), 0600) != 0 || listen(mListen, 2) != 0) {
    *error = hostPath + ": " + std::strerror(errno);
    return false;
  }
  mPath = hostPath;
  return true;
}

void CameraServer::Run(const std::atomic<bool>& stop, std::chrono::seconds statsEvery) {
  auto nextStats = steady_clock::now() + statsEvery;
  while (!stop.load()) {
    auto now = steady_clock::now();
    milliseconds wait = kLongestWait;
    // While streaming, the poll waits only until the next frame time, kept between 0 and 200 ms; a
    // frame due in 12 ms gives a 12 ms wait.
    if (mStreaming) wait = std::clamp(duration_cast<milliseconds>(mNextFrame - now), milliseconds(0), kLongestWait);

    pollfd entries[2] = {{mListen, POLLIN, 0}, {mClient, POLLIN, 0}};
    // Only the listening entry is polled while no client is connected.
    const int ready = poll(entries, mClient >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    if (ready > 0) {
      if (entries[0].revents & POLLIN) Accept();
      if (mClient >= 0 && (entries[1].revents & (POLLIN | POLLHUP | POLLERR))) ReadClient();
    }

    now = steady_clock::now();
    if (mStreaming && now >= mNextFrame) {
      // At 30 fps the period is 33,333,333 ns.
      const nanoseconds period(1000000000LL / mFps);
      ServeFrame(now);
      mNextFrame += period;
      // Behind by more than a frame (the camera was held up): go on from
      // now instead of catching up with a burst; the frames it missed still
      // count in the sequence, as a capture driver counts them, and count as
      // dropped, so served and dropped always add up to the frame times.
      if (mNextFrame + period <= now) {
        // With a 33.3 ms period and `now` 100 ms past the advanced frame time, 3 frames count as
        // missed and the next frame comes one period from now.
        const auto missed = static_cast<uint32_t>((now - mNextFrame) / period);
        mSequence += missed;
        mDropped += missed;
        mNextFrame = now + period;
      }
    }
    // A zero interval turns off periodic stats; the stats are still printed once after the stop.
    if (statsEvery.count() > 0 && now >= nextStats) {
      PrintStats();
      nextStats = now + statsEvery;
    }
  }
  PrintStats();
}

void CameraServer::Accept() {
  const int client = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) return;
  // A second connection is accepted only to be closed, so it does not wait in the backlog.
  if (mClient >= 0) {
    std::printf("sim camera: a second device connection refused\n");
    close(client);
    return;
  }
  mClient = client;
  std::printf("sim camera: device connected\n");
  // The greeting carries width, height, NV12 fourcc and frame rate.
  const auto hello = CameraWire::Make(CameraWire::kHello, {static_cast<uint32_t>(mSource.width()),
                                                           static_cast<uint32_t>(mSource.height()),
                                                           CameraWire::kFourccNv12, static_cast<uint32_t>(mFps)});
  if (!CameraWire::Send(mClient, hello)) DropClient("greeting failed");
}

// Descriptors not yet claimed are closed, the decoder is reset so a new client starts from a clean
// stream, and the mappings go; the counters and timeline zero remain.
void CameraServer::DropClient(const char* why) {
  std::printf("sim camera: device disconnected (%s) at monotonic %.6f s\n", why, Monotonic(steady_clock::now()));
  close(mClient);
  mClient = -1;
  for (int fd : mPendingFds) close(fd);
  mPendingFds.clear();
  mDecoder = CameraWire::Decoder();
  UnmapBuffers();
  mStreaming = false;
}

void CameraServer::ReadClient() {
  uint8_t chunk[512];
  const long n = CameraWire::Receive(mClient, chunk, sizeof(chunk), &mPendingFds, MSG_DONTWAIT);
  // A read of 0 means the peer closed; EAGAIN and EWOULDBLOCK only mean there is nothing to read
  // yet.
  if (n == 0) {
    DropClient("closed");
    return;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) DropClient(std::strerror(errno));
    return;
  }
  // More than twice the buffer limit of unclaimed descriptors drops the client instead of holding
  // them open.
  if (mPendingFds.size() > 2 * CameraWire::kMaxBuffers) {
    DropClient("too many descriptors");
    return;
  }
  mDecoder.Feed(chunk, static_cast<size_t>(n));
  CameraWire::Message message;
  CameraWire::Decoder::Result result = CameraWire::Decoder::kNeedMore;
  while (mClient >= 0 && (result = mDecoder.Next(&message)) == CameraWire::Decoder::kMessage) Handle(message);
  if (mClient >= 0 && result == CameraWire::Decoder::kBroken) DropClient("broken message");
}

void CameraServer::Handle(const CameraWire::Message& message) {
  switch (message.type) {
    case CameraWire::kFormat:
      HandleFormat(message);
      break;
    case CameraWire::kBuffers:
      if (!HandleBuffers(message)) DropClient("bad BUFFERS");
      break;
    case CameraWire::kQueue: {
      const uint32_t index = message.words[0];
      // A buffer sits in the queue at most once; an unknown or already queued index is ignored.
      if (index >= mBuffers.size() || mQueued[index]) {
        std::printf("sim camera: QUEUE of buffer %u ignored\n", index);
        break;
      }
      mQueued[index] = true;
      mQueue.push_back(index);
      break;
    }
    case CameraWire::kStreamOn:
      if (mBuffers.empty()) break;
      mStreaming = true;
      // The first frame is due at once.
      mNextFrame = steady_clock::now();
      break;
    case CameraWire::kStreamOff:
      // STREAMOFF empties the queue but keeps the mappings, so the client must queue buffers again
      // before frames are served.
      mStreaming = false;
      mQueue.clear();
      std::fill(mQueued.begin(), mQueued.end(), false);
      break;
    default:
      std::printf("sim camera: unexpected message %u ignored\n", message.type);
      break;
  }
}

// Whatever the request, the answer is a HELLO with the current format; an invalid request only
// asks for it. The frame rate changes only when the size is accepted.
void CameraServer::HandleFormat(const CameraWire::Message& message) {
  if (CameraWire::ValidFormat(message)) {
    const int width = static_cast<int>(message.words[0]);
    const int height = static_cast<int>(message.words[1]);
    const bool sameSize = width == mSource.width() && height == mSource.height();
    // The size stays while buffers of it are mapped.
    if ((sameSize || mBuffers.empty()) && mSource.Resize(width, height)) {
      mFps = static_cast<int>(message.words[3]);
    } else {
      std::printf("sim camera: %dx%d refused, %s stays %dx%d\n", width, height, mSource.Describe().c_str(),
                  mSource.width(), mSource.height());
    }
  }
  const auto answer = CameraWire::Make(CameraWire::kHello, {static_cast<uint32_t>(mSource.width()),
                                                            static_cast<uint32_t>(mSource.height()),
                                                            CameraWire::kFourccNv12, static_cast<uint32_t>(mFps)});
  if (!CameraWire::Send(mClient, answer)) DropClient("answer failed");
}

bool CameraServer::HandleBuffers(const CameraWire::Message& message) {
  const uint32_t count = message.words[0];
  const uint32_t length = message.words[1];
  // The first `count` pending descriptors, in arrival order, belong to the buffers; any left over
  // are closed.
  if (count > CameraWire::kMaxBuffers || mPendingFds.size() < count) return false;
  std::vector<int> fds(mPendingFds.begin(), mPendingFds.begin() + count);
  mPendingFds.erase(mPendingFds.begin(), mPendingFds.begin() + count);
  for (int fd : mPendingFds) close(fd);  // sent with nothing to claim them
  mPendingFds.clear();

  // Old mappings and streaming end before the new mapping, and a count of 0 only unmaps. Each
  // buffer must hold the current image and stay within 64 MiB.
  UnmapBuffers();
  mStreaming = false;
  bool ok = count == 0 || (length >= CameraWire::ImageSize(mSource.width(), mSource.height()) &&
                           length <= kMaxBufferLength);
  for (uint32_t i = 0; ok && i < count; ++i) {
    void* data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fds[i], 0);
    if (data == MAP_FAILED) {
      ok = false;
      break;
    }
    mBuffers.push_back({static_cast<uint8_t*>(data), length});
  }
  for (int fd : fds) close(fd);  // the mappings keep the memory
  // One failed mapping undoes them all; the false return makes Handle drop the client.
  if (!ok) {
    UnmapBuffers();
    return false;
  }
  // New buffers start unqueued, so the client must QUEUE each one.
  mQueued.assign(mBuffers.size(), false);
  return true;
}

void CameraServer::ServeFrame(SteadyTime now) {
  // Every frame time takes a sequence number, served or not: the gaps show
  // the drops.
  const uint32_t sequence = mSequence++;
  if (!mZero) {
    // The zero is the first frame time, even if that frame is dropped.
    mZero = now;
    std::printf("sim camera: timeline zero (first frame) at monotonic %.6f s\n", Monotonic(now));
  }
  if (mQueue.empty()) {
    ++mDropped;
    return;
  }
  const uint32_t index = mQueue.front();
  mQueue.pop_front();
  // The buffer leaves the queue even if rendering fails below; it is served again only after the
  // client queues it.
  mQueued[index] = false;
  const int width = mSource.width();
  const int height = mSource.height();
  const uint32_t size = CameraWire::ImageSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  Buffer& buffer = mBuffers[index];
  if (!mSource.Render(buffer.data)) {
    ++mDropped;
    return;
  }
  // A frame 2.5 s after the zero takes the timeline's state and id at 2.5 s.
  const double seconds = std::chrono::duration<double>(now - *mZero).count();
  FrameMarkData mark;
  if (mTimeline != nullptr) {
    mark.state = mTimeline->StateAt(seconds);
    mark.id = mTimeline->IdAt(seconds);
  }
  // The mark keeps only the low 16 bits (sequence 65537 paints as 1); the FRAME message carries
  // all 32.
  mark.sequence = static_cast<uint16_t>(sequence);
  // The second plane starts width × height bytes into the buffer, as in NV12.
  FrameMark::Paint(buffer.data, buffer.data + static_cast<size_t>(width) * height, width, height, mark);
  if (!CameraWire::Send(mClient, CameraWire::Make(CameraWire::kFrame, {index, sequence, size}))) {
    DropClient("frame not delivered");
    return;
  }
  ++mServed;
  // Each log line holds the sequence, monotonic seconds and the painted state.
  if (mFrameLog != nullptr) std::fprintf(mFrameLog, "%u %.6f %u\n", sequence, Monotonic(now), mark.state);
}

// The queue is cleared too, since its indices pointed into the mappings.
void CameraServer::UnmapBuffers() {
  for (const Buffer& buffer : mBuffers) munmap(buffer.data, buffer.length);
  mBuffers.clear();
  mQueue.clear();
  mQueued.clear();
}

void CameraServer::PrintStats() const {
  std::printf("sim camera: %s served %llu dropped %llu\n", mPath.c_str(), mServed, mDropped);
}
