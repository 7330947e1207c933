// The capture node stand-in against the real simulated camera.
#include "platform/v4l2_socket_node.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "platform/camera_wire.h"
#include "platform/device_nodes.h"
#include "platform/ion_registry.h"
#include "platform/platform_clock.h"
#include "sim/common/frame_mark.h"
#include "tests/support/camera_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_root.h"

namespace {

using std::chrono::milliseconds;

bool WaitReadable(int fd, int seconds) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval timeout{seconds, 0};
  return select(fd + 1, &set, nullptr, nullptr, &timeout) == 1;
}

v4l2_buffer Buffer(uint32_t index = 0) {
  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  buffer.index = index;
  return buffer;
}

int SetFormat(int fd, uint32_t width, uint32_t height) {
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = width;
  format.fmt.pix.height = height;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  return DeviceNodes::Ioctl(fd, VIDIOC_S_FMT, &format);
}

// Asks for `count` memory-mapped capture buffers; the number granted (0 when
// the request fails).
uint32_t RequestBuffers(int fd, uint32_t count) {
  v4l2_requestbuffers request{};
  request.count = count;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (DeviceNodes::Ioctl(fd, VIDIOC_REQBUFS, &request) != 0) return 0;
  return request.count;
}

class V4l2SocketNodeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fd >= 0) DeviceNodes::Close(fd);
    PlatformClock::Use(nullptr);
  }

  // A 320x240 camera at 60 fps streaming into three queued buffers.
  void StreamSmallFrames() {
    ASSERT_TRUE(camera.Start({"--fps", "60", "--size", "320x240"})) << camera.Output();
    fd = DeviceNodes::Open("/dev/video0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(SetFormat(fd, 320, 240), 0);
    ASSERT_EQ(RequestBuffers(fd, 3), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      v4l2_buffer buffer = Buffer(i);
      ASSERT_EQ(DeviceNodes::Ioctl(fd, VIDIOC_QBUF, &buffer), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(DeviceNodes::Ioctl(fd, VIDIOC_STREAMON, &type), 0);
  }

  TestRoot root;
  CameraProcess camera{root};
  int fd = -1;
};

TEST_F(V4l2SocketNodeTest, CaptureFromTheCamera) {
  ASSERT_TRUE(camera.Start({"--fps", "60"})) << camera.Output();
  fd = DeviceNodes::Open("/dev/video0", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);

  v4l2_capability caps{};
  ASSERT_EQ(DeviceNodes::Ioctl(fd, VIDIOC_QUERYCAP, &caps), 0);
  EXPECT_EQ(caps.capabilities & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING),
            static_cast<uint32_t>(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING));
  ASSERT_EQ(SetFormat(fd, 1920, 1080), 0);
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(DeviceNodes::Ioctl(fd, VIDIOC_G_FMT, &format), 0);
  EXPECT_EQ(format.fmt.pix.width, 1920u);
  EXPECT_EQ(format.fmt.pix.height, 1080u);
  EXPECT_EQ(format.fmt.pix.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_NV12));

  ASSERT_EQ(RequestBuffers(fd, 3), 3u);
  std::vector<uint8_t*> maps;
  for (uint32_t i = 0; i < 3; ++i) {
    v4l2_buffer buffer = Buffer(i);
    ASSERT_EQ(DeviceNodes::Ioctl(fd, VIDIOC_QUERYBUF, &buffer), 0);
    // The offset is the buffer's physical address, as on the box.
    ASSERT_NE(IonRegistry::Instance().Find(buffer.m.offset, buffer.length, nullptr), nullptr);
    void* map = DeviceNodes::Mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset);
    ASSERT_NE(map, MAP_FAILED);
    maps.push_back(static_cast<uint8_t*>(map));
    ASSERT_EQ(DeviceNodes::Ioctl(fd, VIDIOC_QBUF, &buffer), 0);
  }
  v4l2_buffer none = Buffer();
  errno = 0;
  EXPECT_EQ(DeviceNodes::Ioctl(fd, VIDIOC_DQBUF, &none), -1);  // not streaming: nothing waits
  EXPECT_EQ(errno, EAGAIN);

  FakeClock clock(1000);
  PlatformClock::Use(&clock);
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(DeviceNodes::Ioctl(fd, VIDIOC_STREAMON, &type), 0);
  // All three frames wait before the first DQBUF: each filled buffer must
  // keep the node readable until it is dequeued, as a driver's poll does.
  const size_t frameBytes = CameraWire::Encode(CameraWire::Make(CameraWire::kFrame, {0, 0, 0})).size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int waiting = 0;
  while (ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<size_t>(waiting) < 3 * frameBytes &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(static_cast<size_t>(waiting), 3 * frameBytes);
  // The first frame comes at once; a camera held up for longer than a frame
  // period (a loaded machine) counts the frame times it missed, so later
  // sequence numbers only rise.
  uint32_t previous = 0;
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(WaitReadable(fd, 0));
    v4l2_buffer buffer = Buffer();
    ASSERT_EQ(DeviceNodes::Ioctl(fd, VIDIOC_DQBUF, &buffer), 0);
    if (frame == 0) {
      EXPECT_EQ(buffer.sequence, 0u);
    } else {
      EXPECT_GT(buffer.sequence, previous);
    }
    previous = buffer.sequence;
    EXPECT_EQ(buffer.bytesused, 1920u * 1080 * 3 / 2);
    EXPECT_EQ(buffer.timestamp.tv_sec, 1000);  // the platform's wall clock
    const auto mark = FrameMark::Decode(maps[buffer.index], 1920, 1080);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->sequence, static_cast<uint16_t>(buffer.sequence));
    EXPECT_EQ(mark->state, 0);
  }
  // No buffer is queued any more: the camera drops and counts its frames.
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_TRUE(camera.Stop());
  EXPECT_GT(camera.Dropped(), 0) << camera.Output();
  EXPECT_EQ(camera.Served(), 3);

  // The camera is gone: the next dequeue says so.
  ASSERT_TRUE(WaitReadable(fd, 2));
  v4l2_buffer buffer = Buffer();
  errno = 0;
  EXPECT_EQ(DeviceNodes::Ioctl(fd, VIDIOC_DQBUF, &buffer), -1);
  EXPECT_EQ(errno, ENODEV);
  for (uint8_t* map : maps) munmap(map, 1920 * 1080 * 3 / 2);
}

TEST_F(V4l2SocketNodeTest, SelectReportsEveryWaitingFrame) {
  // Three buffers filled while the device was busy elsewhere: select() must
  // report each of them, not only the first (frames read ahead of their
  // dequeue would wait unseen, a capture lag that never recovers).
  ASSERT_NO_FATAL_FAILURE(StreamSmallFrames());
  std::this_thread::sleep_for(milliseconds(300));  // 3 frames filled, then drops
  for (uint32_t expected = 0; expected < 3; ++expected) {
    ASSERT_TRUE(WaitReadable(fd, 1)) << "frame " << expected << " waits unreported";
    v4l2_buffer buffer = Buffer();
    ASSERT_EQ(DeviceNodes::Ioctl(fd, VIDIOC_DQBUF, &buffer), 0);
    EXPECT_EQ(buffer.sequence, expected);
  }
}

TEST_F(V4l2SocketNodeTest, FramesMissedWhileTheCameraWasHeldUpCountAsDropped) {
  // A camera held up (a loaded machine) leaves the frame times it missed as
  // gaps in the sequence. Its counts must show them as dropped: a reader of
  // the counts that sees none takes the gap for a frame the device lost.
  ASSERT_NO_FATAL_FAILURE(StreamSmallFrames());

  // Takes `count` frames, handing each buffer straight back; adds up the
  // sequence numbers skipped between them.
  std::optional<uint32_t> previous;
  uint32_t skipped = 0;
  const auto take = [&](int count) {
    for (int frame = 0; frame < count; ++frame) {
      ASSERT_TRUE(WaitReadable(fd, 10)) << "frame " << frame;
      v4l2_buffer buffer = Buffer();
      ASSERT_EQ(DeviceNodes::Ioctl(fd, VIDIOC_DQBUF, &buffer), 0);
      if (previous) skipped += buffer.sequence - *previous - 1;
      previous = buffer.sequence;
      ASSERT_EQ(DeviceNodes::Ioctl(fd, VIDIOC_QBUF, &buffer), 0);
    }
  };
  take(5);
  ASSERT_TRUE(camera.Pause());
  std::this_thread::sleep_for(milliseconds(300));  // about 18 frame times
  ASSERT_TRUE(camera.Resume());
  take(5);
  ASSERT_TRUE(camera.Stop());
  EXPECT_GE(skipped, 10u);
  EXPECT_GE(camera.Dropped(), static_cast<long long>(skipped)) << camera.Output();
}

TEST_F(V4l2SocketNodeTest, FileKeepsItsSize) {
  const std::string file = root.Path("/frames.nv12");
  std::ofstream(file, std::ios::binary) << std::string(64 * 48 * 3 / 2 * 2, '\x80');
  ASSERT_TRUE(camera.Start({"--source", file, "--size", "64x48"})) << camera.Output();
  fd = DeviceNodes::Open("/dev/video0", O_RDWR);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(SetFormat(fd, 1280, 720), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(camera.WaitForOutput("1280x720 refused"));
  EXPECT_EQ(SetFormat(fd, 64, 48), 0);
}

TEST_F(V4l2SocketNodeTest, NodeThatIsNoCameraSocketFails) {
  errno = 0;
  EXPECT_EQ(DeviceNodes::Open("/dev/video0", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  root.WriteFile("/dev/video0", "");
  errno = 0;
  EXPECT_EQ(DeviceNodes::Open("/dev/video0", O_RDWR), -1);
  EXPECT_EQ(errno, ENODEV);
}

}  // namespace
