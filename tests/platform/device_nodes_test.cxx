#include "platform/device_nodes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tests/support/scoped_stand_in.h"
#include "tests/support/test_root.h"

namespace {

// Records what reaches it.
class RecordingStandIn : public NodeStandIn {
 public:
  // Static and shared by every instance, so the tests can read them without holding one.
  static std::atomic<int> alive;
  static std::atomic<unsigned long> lastRequest;

  RecordingStandIn() { ++alive; }
  ~RecordingStandIn() override { --alive; }
  int Open(const std::string& hostPath, int /*flags*/) override { return open(hostPath.c_str(), O_RDONLY | O_CLOEXEC); }
  int Ioctl(unsigned long request, void* arg) override {
    lastRequest = request;
    *static_cast<int*>(arg) = 42;
    return 7;
  }
};
std::atomic<int> RecordingStandIn::alive{0};
std::atomic<unsigned long> RecordingStandIn::lastRequest{0};

DeviceNodes::Factory Recording() {
  return [] { return std::unique_ptr<NodeStandIn>(new RecordingStandIn()); };
}

TEST(DeviceNodesTest, MissingNodeFailsTheOpenAsWithoutTheDriver) {
  TestRoot root;
  ScopedStandIn standIn("/dev/gone", Recording());
  errno = 0;
  EXPECT_EQ(DeviceNodes::Open("/dev/gone", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  struct stat info;
  EXPECT_EQ(DeviceNodes::Stat("/dev/gone", &info), -1);
  // Zero shows the factory never ran for a node whose path is missing.
  EXPECT_EQ(RecordingStandIn::alive, 0);
}

TEST(DeviceNodesTest, FileWithoutStandInIsNoDevice) {
  TestRoot root;
  root.WriteFile("/dev/plain", "");
  errno = 0;
  EXPECT_EQ(DeviceNodes::Open("/dev/plain", O_RDWR), -1);
  EXPECT_EQ(errno, ENODEV);
  struct stat info;
  ASSERT_EQ(DeviceNodes::Stat("/dev/plain", &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(DeviceNodesTest, StandInServesItsNodeUntilClosed) {
  TestRoot root;
  root.WriteFile("/dev/thing", "");
  ScopedStandIn standIn("/dev/thing", Recording());

  struct stat info;
  ASSERT_EQ(DeviceNodes::Stat("/dev/thing", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));

  const int fd = DeviceNodes::Open("/dev/thing", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RecordingStandIn::alive, 1);
  int value = 0;
  EXPECT_EQ(DeviceNodes::Ioctl(fd, 0x1234, &value), 7);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(RecordingStandIn::lastRequest, 0x1234u);
  EXPECT_EQ(DeviceNodes::Close(fd), 0);
  EXPECT_EQ(RecordingStandIn::alive, 0);
}

TEST(DeviceNodesTest, CharacterDeviceGetsTheKernelCalls) {
  TestRoot root;
  const std::string node = root.Path("/dev/thing");
  if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod not allowed here";
  ScopedStandIn standIn("/dev/thing", Recording());
  const int fd = DeviceNodes::Open("/dev/thing", O_RDWR);
  // A mount with nodev refuses to open device nodes, which EACCES signals here.
  if (fd < 0 && errno == EACCES) GTEST_SKIP() << "device nodes not usable on this mount";
  ASSERT_GE(fd, 0);
  int value = 0;
  errno = 0;
  EXPECT_EQ(DeviceNodes::Ioctl(fd, TCGETS, &value), -1);  // /dev/null is no terminal
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(RecordingStandIn::alive, 0);
  DeviceNodes::Close(fd);
}

}  // namespace
