// The driver camera against the real simulated camera, with its three
// consumers bound to doubles that read the frame mark of what they get.
#include "main/kora/camera/camera_dsm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "platform/device_nodes.h"
#include "platform/platform_clock.h"
#include "sim/common/frame_mark.h"
#include "tests/support/camera_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_stand_in.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_bound.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The capture stamps: 100.0 s, 100.5 s, 101.0 s ... one step per read.
class SteppingClock : public Clock {
 public:
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override {
    // Each call moves the wall time on by 500 ms from 100 s. The counter is atomic because the
    // capture thread reads it while the test thread owns the clock.
    return WallTime(std::chrono::milliseconds(100000 + 500 * mReads.fetch_add(1)));
  }
  void SleepFor(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }

 private:
  mutable std::atomic<long long> mReads{0};
};

// Mean luma of a column band, rows 400 to 500 (below the mark, left or right).
int BandMean(const uint8_t* luma, int width, bool left) {
  long sum = 0;
  const int x0 = left ? 0 : width - 40;
  for (int row = 400; row < 500; ++row) {
    for (int x = x0; x < x0 + 40; ++x) sum += luma[static_cast<size_t>(row) * width + x];
  }
  return static_cast<int>(sum / (100 * 40));
}

struct Seen {
  std::optional<FrameMarkData> mark;
  V4L2BUF_t frame{};
  unsigned long frameNumber = 0;
  // First four bytes of the algorithm image, read little-endian; the test expects the driven
  // clock's seconds there.
  uint32_t stampWord = 0;
  bool leftBrighter = false;
  // Stays -1 for every consumer except the recorder.
  int channel = -1;
};

// Gathers what the display, algorithm and recorder consumers receive. All three lists share one
// mutex, and one condition variable wakes waiters after each append.
class Consumers {
 public:
  // The lambdas capture this, so the Consumers object must outlive any camera bound to it.
  CameraConsumers Bind() {
    CameraConsumers table;
    table.display = [this](V4L2BUF_t* frame) { Add(&display, Look(frame->vir_y, *frame)); };
    // The algorithm is handed only an image pointer, so it is decoded as 1280x720. That is the
    // size the test expects whether the source is 720p or 1080p.
    table.algorithm = [this](void* image, unsigned long frameNumber) {
      V4L2BUF_t frame{};
      frame.width = 1280;
      frame.height = 720;
      Seen seen = Look(static_cast<uint8_t*>(image), frame);
      seen.frameNumber = frameNumber;
      seen.stampWord = bytecodec::GetLe32(static_cast<uint8_t*>(image));
      Add(&algorithm, seen);
    };
    table.recorder = [this](void* frame, int channel) {
      const auto* descriptor = static_cast<V4L2BUF_t*>(frame);
      Seen seen = Look(descriptor->vir_y, *descriptor);
      seen.channel = channel;
      Add(&recorder, seen);
    };
    return table;
  }

  // Returns false if fewer than count algorithm frames arrived within the bound.
  bool WaitForAlgorithmFrames(size_t count, milliseconds bound = WaitBound()) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, bound, [&] { return algorithm.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller can read it while frames keep arriving.
  std::vector<Seen> Display() {
    std::lock_guard<std::mutex> lock(mutex);
    return display;
  }
  std::vector<Seen> Algorithm() {
    std::lock_guard<std::mutex> lock(mutex);
    return algorithm;
  }
  std::vector<Seen> Recorder() {
    std::lock_guard<std::mutex> lock(mutex);
    return recorder;
  }

 private:
  static Seen Look(const uint8_t* luma, const V4L2BUF_t& frame) {
    Seen seen;
    seen.frame = frame;
    const int width = static_cast<int>(frame.width);
    seen.mark = FrameMark::Decode(luma, width, static_cast<int>(frame.height));
    // The simulated source's ramp rises to the right, so a brighter left band means the image was
    // mirrored.
    seen.leftBrighter = BandMean(luma, width, true) > BandMean(luma, width, false);
    return seen;
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex at once.
  void Add(std::vector<Seen>* list, const Seen& seen) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      list->push_back(seen);
    }
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> display;
  std::vector<Seen> algorithm;
  std::vector<Seen> recorder;
};

// Records the capture states it reports.
class WatchedCamera : public CameraDSM {
 public:
  WatchedCamera(CameraConsumers consumers, const Clock& clock) : CameraDSM(std::move(consumers), clock) {}
  // Stops the capture thread here, before this class's mutex and vectors are destroyed. The thread
  // calls SendFrame and SendState, which use them.
  ~WatchedCamera() override { StopUntilExit(); }

  // The camera's sequence of every frame, in the order sent.
  void SendFrame(V4L2BUF_t* frame) override {
    const auto mark = FrameMark::Decode(frame->vir_y, static_cast<int>(frame->width), static_cast<int>(frame->height));
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // -1 marks a frame whose mark did not decode; the routing test rejects any such frame.
      mSent.push_back(mark ? mark->sequence : -1);
    }
    // Forwards to the real routing, so the consumers still get their frames.
    CameraDSM::SendFrame(frame);
  }
  std::vector<int> Sent() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSent;
  }

  // Records the state and wakes waiters without calling the base class.
  void SendState(CAMERA_STATE state) override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStates.push_back(state);
    }
    mChanged.notify_all();
  }
  // Waits for `state` reported after the first `from` states.
  bool WaitForState(CAMERA_STATE state, size_t from, milliseconds bound = WaitBound()) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, bound, [&] {
      for (size_t i = from; i < mStates.size(); ++i) {
        if (mStates[i] == state) return true;
      }
      return false;
    });
  }
  std::vector<CAMERA_STATE> States() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStates;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<CAMERA_STATE> mStates;
  std::vector<int> mSent;
};

class CameraDsmTest : public ::testing::Test {
 protected:
  // Uninstalls any clock a test installed, because a SteppingClock lives only in the test body.
  void TearDown() override { PlatformClock::Use(nullptr); }

  TestRoot root;
  CameraProcess camera{root};
  // Its seconds, 5000, are what the algorithm image's stamp word must carry.
  FakeClock clock{5000};
  Consumers consumers;
};

struct SourceCase {
  int width;
  int height;
};

class CameraDsmRoutingTest : public CameraDsmTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(CameraDsmRoutingTest, FramesOneToSixReachTheirConsumers) {
  const SourceCase source = GetParam();
  // Only the 1280-wide source is expected to be mirrored.
  const bool mirror = source.width == 1280;
  SteppingClock stamps;
  PlatformClock::Use(&stamps);
  ASSERT_TRUE(camera.Start({})) << camera.Output();
  std::vector<int> sent;  // the camera's sequence of frame k at k - 1
  {
    // The scope destroys the camera, stopping its thread, before the collected frames are checked.
    WatchedCamera dsm(consumers.Bind(), clock);
    ASSERT_EQ(dsm.Init(source.width, source.height, 30), 1);
    EXPECT_EQ(dsm.mirror(), mirror);
    ASSERT_EQ(dsm.StreamOn(), 1);
    ASSERT_EQ(dsm.Start(0, 0), 0);
    ASSERT_TRUE(consumers.WaitForAlgorithmFrames(2));
    // Stops capture before reading Sent, so the list no longer grows.
    dsm.StopUntilExit();
    sent = dsm.Sent();
  }
  // At least six source frames are needed to check frames 1 to 6 below.
  ASSERT_GE(sent.size(), 6u);
  for (int sequence : sent) ASSERT_GE(sequence, 0) << "every source frame carries its mark";

  const auto display = consumers.Display();
  ASSERT_GE(display.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(display[i].mark.has_value());
    EXPECT_EQ(display[i].mark->sequence, sent[2 * i + 1]);  // frames 2, 4, 6
    EXPECT_EQ(display[i].frame.width, static_cast<uint32_t>(source.width));  // the source frame
    EXPECT_FALSE(display[i].leftBrighter);  // unmirrored: the ramp rises to the right
  }

  const auto algorithm = consumers.Algorithm();
  ASSERT_GE(algorithm.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(algorithm[i].mark.has_value()) << "mirrored or scaled, the mark survives";
    // Every third frame: i = 0 gives sent[2], frame 3, and i = 1 gives sent[5], frame 6.
    EXPECT_EQ(algorithm[i].mark->sequence, sent[3 * i + 2]);  // frames 3, 6
    // The frame number counts source frames: 3, then 6.
    EXPECT_EQ(algorithm[i].frameNumber, 3 * (i + 1));
    EXPECT_EQ(algorithm[i].stampWord, 5000u);  // the driven clock's seconds
    EXPECT_EQ(algorithm[i].leftBrighter, mirror);
  }

  // Stamps 100.0, 100.5, 101.0, ...: the first second is not recorded.
  const auto recorder = consumers.Recorder();
  ASSERT_GE(recorder.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(recorder[i].mark.has_value());
    // One stamp is read per frame: frame 1 gets 100.0 s and frame 2 gets 100.5 s. Frames 3 to 6
    // get 101.0, 101.5, 102.0 and 102.5 s.
    EXPECT_EQ(recorder[i].mark->sequence, sent[i + 2]);  // frames 3, 4, 5, 6
    // i / 2 gives 101, 101, 102, 102 s, and i % 2 gives microseconds of 0, 500000, 0, 500000.
    EXPECT_EQ(recorder[i].frame.tv_sec, 101 + i / 2);
    EXPECT_EQ(recorder[i].frame.tv_usec, i % 2 == 0 ? 0u : 500000u);
    EXPECT_EQ(recorder[i].channel, 0);
    // The mirrored 720p path hands the recorder a 1280-wide image. The unmirrored path hands over
    // the source width.
    EXPECT_EQ(recorder[i].frame.width, mirror ? 1280u : static_cast<uint32_t>(source.width));
    EXPECT_EQ(recorder[i].leftBrighter, mirror);
  }
}

// Names the instances 1280p and 1920p after the source width.
INSTANTIATE_TEST_SUITE_P(Sources, CameraDsmRoutingTest,
                         ::testing::Values(SourceCase{1280, 720}, SourceCase{1920, 1080}),
                         [](const auto& info) { return std::to_string(info.param.width) + "p"; });

// Pausing the source must yield NO_FRAME and resuming must yield FRAME again. Killing the source
// must end the thread with DEQUEUE_FAILED as its last state.
TEST_F(CameraDsmTest, PauseTimesOutAndPulledCameraEndsTheThread) {
  ASSERT_TRUE(camera.Start({})) << camera.Output();
  WatchedCamera dsm(consumers.Bind(), clock);
  ASSERT_EQ(dsm.Init(1280, 720, 30), 1);
  ASSERT_EQ(dsm.StreamOn(), 1);
  ASSERT_EQ(dsm.Start(0, 0), 0);
  ASSERT_TRUE(dsm.WaitForState(CAMERA_STATE_FRAME, 0));

  ASSERT_TRUE(camera.Pause());
  // Only states reported after the pause count, so an earlier NO_FRAME cannot satisfy the wait.
  const size_t paused = dsm.States().size();
  ASSERT_TRUE(dsm.WaitForState(CAMERA_STATE_NO_FRAME, paused));
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_TRUE(camera.Resume());
  const size_t resumed = dsm.States().size();
  ASSERT_TRUE(dsm.WaitForState(CAMERA_STATE_FRAME, resumed));

  camera.Kill();
  ASSERT_TRUE(dsm.WaitForState(CAMERA_STATE_DEQUEUE_FAILED, 0));
  // Leaves time for any state that would follow, so the check on the last state means something.
  std::this_thread::sleep_for(milliseconds(300));
  const auto states = dsm.States();
  EXPECT_EQ(states.back(), CAMERA_STATE_DEQUEUE_FAILED);  // nothing after it: the thread ended
  EXPECT_FALSE(dsm.streaming());  // its OnDeInit stopped the stream and closed the node
  EXPECT_FALSE(dsm.initialised());
}

// No simulated camera is started, so the device node does not exist under the test root.
TEST_F(CameraDsmTest, NoNodeFailsInit) {
  LogCapture log;
  WatchedCamera dsm(consumers.Bind(), clock);
  EXPECT_EQ(dsm.Init(1280, 720, 30), 0);
  EXPECT_TRUE(log.Contains("camera/camera_dsm.cxx:Init:"));
  EXPECT_TRUE(log.Contains("error: OpenDevice error !!!"));
  EXPECT_EQ(dsm.States(), std::vector<CAMERA_STATE>{CAMERA_STATE_INIT_FAILED});
  EXPECT_FALSE(dsm.initialised());
}

TEST_F(CameraDsmTest, NoOutputImageFailsInit) {
  ASSERT_TRUE(camera.Start({})) << camera.Output();
  // Removing the allocator node after the camera starts lets the open succeed while output image
  // allocation fails.
  ASSERT_EQ(unlink(root.Path("/dev/ion").c_str()), 0);
  LogCapture log;
  WatchedCamera dsm(consumers.Bind(), clock);
  EXPECT_EQ(dsm.Init(1280, 720, 30), 0);
  EXPECT_TRUE(log.Contains("error: output image allocation failed"));
  EXPECT_EQ(dsm.States(), std::vector<CAMERA_STATE>{CAMERA_STATE_INIT_FAILED});
}

// Each served frame's time (by its 16-bit sequence) on the camera's own
// clock, from the timeline's zero: its frame log and its start line.
std::map<uint16_t, double> FrameTimes(const CameraProcess& camera, const std::string& frameLog) {
  std::map<uint16_t, double> times;
  const std::string output = camera.Output();
  const std::string marker = "timeline zero (first frame) at monotonic ";
  const size_t at = output.find(marker);
  if (at == std::string::npos) return times;
  // stod reads the number that follows the marker and stops at the first character that is not
  // part of it.
  const double zero = std::stod(output.substr(at + marker.size()));
  std::ifstream log(frameLog);
  unsigned long sequence = 0;
  double time = 0;
  unsigned long state = 0;
  while (log >> sequence >> time >> state) times[static_cast<uint16_t>(sequence)] = time - zero;
  return times;
}

TEST_F(CameraDsmTest, EyesClosedOnlyOnTheFramesOfItsWindow) {
  const std::string timeline = root.Path("/timeline.json");
  const std::string frameLog = root.Path("/frames.log");
  // Eyes are closed from 2 s to 4 s of the camera's timeline, with id 3.
  std::ofstream(timeline) << R"([{"from": 2, "to": 4, "state": ["eyes_closed"], "id": 3}])";
  ASSERT_TRUE(camera.Start({"--timeline", timeline, "--frame-log", frameLog})) << camera.Output();
  {
    // A plain CameraDSM, destroyed at the end of the scope, before the camera process stops.
    CameraDSM dsm(consumers.Bind(), clock);
    ASSERT_EQ(dsm.Init(1280, 720, 30), 1);
    ASSERT_EQ(dsm.StreamOn(), 1);
    ASSERT_EQ(dsm.Start(0, 0), 0);
    ASSERT_TRUE(consumers.WaitForAlgorithmFrames(50));  // 5 s at 10 a second
  }
  ASSERT_TRUE(camera.Stop());
  const bool dropped = camera.Dropped() > 0;  // a loaded machine may not keep up
  const auto frames = consumers.Algorithm();
  const std::map<uint16_t, double> times = FrameTimes(camera, frameLog);
  int closed = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].mark.has_value()) << i;
    const FrameMarkData& mark = *frames[i].mark;
    if (i > 0) {
      const int step = mark.sequence - frames[i - 1].mark->sequence;
      if (dropped) {
        EXPECT_GE(step, 3);
      } else {
        EXPECT_EQ(step, 3);  // every 3rd frame
      }
    }
    // Tests the eyes-closed bit of the mark's state word.
    const bool eyes = (mark.state & (1u << FrameMark::kEyesClosed)) != 0;
    if (eyes) ++closed;
    // The id is 3 only inside the window and 0 outside it.
    EXPECT_EQ(mark.id, eyes ? 3 : 0);
    // The camera marks a frame by the moment it serves it (its frame log),
    // late on a busy machine; the log's six decimals may round a frame
    // right at an edge to either side.
    const auto time = times.find(mark.sequence);
    ASSERT_NE(time, times.end()) << "sequence " << mark.sequence << " not in the frame log";
    const double at = time->second;
    // Frames within 10 microseconds of an edge are left unchecked, because the log's rounding may
    // place them on either side.
    if (std::abs(at - 2.0) < 1e-5 || std::abs(at - 4.0) < 1e-5) continue;
    EXPECT_EQ(eyes, at >= 2.0 && at < 4.0) << "sequence " << mark.sequence << " at " << at;
  }
  if (!dropped) {
    // At 10 algorithm frames a second, the 2 s window holds about 20 frames, allowing one either
    // way.
    EXPECT_GE(closed, 19);
    EXPECT_LE(closed, 21);
  } else {
    EXPECT_GT(closed, 0);
  }
}

// A capture node double that grants a set number of buffers.
class GrantingVideo : public NodeStandIn {
 public:
  static std::atomic<uint32_t> grant;
  static std::atomic<int> mapped;
  static std::atomic<uint32_t> highestQueued;

  // Opens the host file read-only, and the returned descriptor is used only to satisfy the
  // camera's open.
  int Open(const std::string& hostPath, int /*flags*/) override { return open(hostPath.c_str(), O_RDONLY | O_CLOEXEC); }
  int Ioctl(unsigned long request, void* arg) override {
    switch (request) {
      case VIDIOC_QUERYCAP:
        static_cast<v4l2_capability*>(arg)->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
      case VIDIOC_S_INPUT:
      case VIDIOC_G_FMT:
      case VIDIOC_S_FMT:
      case VIDIOC_S_PARM:
      case VIDIOC_STREAMON:
      case VIDIOC_STREAMOFF:
        return 0;
      case VIDIOC_REQBUFS:
        // Grants grant buffers whatever count was asked for.
        static_cast<v4l2_requestbuffers*>(arg)->count = grant;
        return 0;
      case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(arg);
        // Querying an index at or beyond the grant fails.
        if (buffer->index >= grant) return -1;
        buffer->length = 4096;
        // Gives each buffer its own 4096-byte offset.
        buffer->m.offset = 0x50000000 + buffer->index * 4096;
        return 0;
      }
      case VIDIOC_QBUF: {
        const uint32_t index = static_cast<v4l2_buffer*>(arg)->index;
        // UINT32_MAX means nothing has been queued yet, so the first index queued, 0 included,
        // replaces it.
        if (index > highestQueued || highestQueued == UINT32_MAX) highestQueued = index;
        return index < grant ? 0 : -1;
      }
      default:
        return -1;
    }
  }
  void* Mmap(void* address, size_t length, int protection, int flags, off_t /*offset*/) override {
    ++mapped;
    // Returns an anonymous mapping that ignores the file and offset, and counts each call.
    return mmap(address, length, protection, flags | MAP_ANONYMOUS, -1, 0);
  }
};
std::atomic<uint32_t> GrantingVideo::grant{0};
std::atomic<int> GrantingVideo::mapped{0};
std::atomic<uint32_t> GrantingVideo::highestQueued{UINT32_MAX};

TEST_F(CameraDsmTest, BufferGrants) {
  root.WriteFile("/dev/video0", "");
  ScopedStandIn video("/dev/video0", [] { return std::unique_ptr<NodeStandIn>(new GrantingVideo()); });
  struct Case {
    uint32_t grant;
    int init;
    uint32_t kept;
  } cases[] = {{1, 0, 0}, {2, 1, 2}, {5, 1, 5}, {12, 1, 10}};
  for (const Case& c : cases) {
    GrantingVideo::grant = c.grant;
    GrantingVideo::mapped = 0;
    GrantingVideo::highestQueued = UINT32_MAX;
    LogCapture log;
    WatchedCamera dsm(consumers.Bind(), clock);
    EXPECT_EQ(dsm.Init(1280, 720, 30), c.init) << c.grant;
    EXPECT_EQ(dsm.bufferCount(), c.kept) << c.grant;
    EXPECT_EQ(GrantingVideo::mapped, static_cast<int>(c.kept)) << c.grant;
    if (c.init == 0) {
      EXPECT_TRUE(log.Contains("error: Insufficient buffer memory on /dev/video0")) << log.Text();
      continue;
    }
    ASSERT_EQ(dsm.StreamOn(), 1);
    // StreamOn queues every kept buffer, so the highest index queued is kept - 1; for a grant of
    // 12 that is 9.
    EXPECT_EQ(GrantingVideo::highestQueued, c.kept - 1) << c.grant;
  }
}

}  // namespace
