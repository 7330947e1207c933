// The loop device's stand-in through the node dispatch: binding records the
// backing file where the simulated executor's mount finds it.
#include "platform/loop_node.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/device_nodes.h"
#include "tests/support/test_root.h"

namespace {

// LOOP_SET_FD takes the descriptor as the argument value itself, not as a pointer to it, so the
// number is cast into the pointer slot.
void* FdArgument(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd)); }

TEST(LoopNodeTest, BindsOneFileAtATime) {
  TestRoot root;
  root.WriteFile("/tmp/package.img", "image");
  root.WriteFile("/tmp/other.img", "image");
  // The second file is opened read-only; rebinding to it later shows that such a descriptor is
  // accepted too.
  const int backing = open(root.Path("/tmp/package.img").c_str(), O_RDWR | O_CLOEXEC);
  const int other = open(root.Path("/tmp/other.img").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(backing, 0);
  const int loop = DeviceNodes::Open("/dev/loop0", O_RDWR);
  ASSERT_GE(loop, 0);
  struct stat info;
  ASSERT_EQ(DeviceNodes::Stat("/dev/loop0", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));

  // BoundFile reads the root's record of the binding; an empty result means nothing is bound.
  EXPECT_EQ(LoopNode::BoundFile(root.path()), "");
  errno = 0;
  // Clearing with nothing bound fails with ENXIO.
  EXPECT_EQ(DeviceNodes::Ioctl(loop, LOOP_CLR_FD, nullptr), -1);
  EXPECT_EQ(errno, ENXIO);

  ASSERT_EQ(DeviceNodes::Ioctl(loop, LOOP_SET_FD, FdArgument(backing)), 0);
  EXPECT_EQ(LoopNode::BoundFile(root.path()), root.Path("/tmp/package.img"));
  errno = 0;
  // A second binding while one holds fails with EBUSY and keeps the first binding.
  EXPECT_EQ(DeviceNodes::Ioctl(loop, LOOP_SET_FD, FdArgument(other)), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(LoopNode::BoundFile(root.path()), root.Path("/tmp/package.img"));

  // After clearing, the device can be bound again, to another file.
  ASSERT_EQ(DeviceNodes::Ioctl(loop, LOOP_CLR_FD, nullptr), 0);
  EXPECT_EQ(LoopNode::BoundFile(root.path()), "");
  EXPECT_EQ(DeviceNodes::Ioctl(loop, LOOP_SET_FD, FdArgument(other)), 0);
  EXPECT_EQ(LoopNode::BoundFile(root.path()), root.Path("/tmp/other.img"));
  EXPECT_EQ(DeviceNodes::Ioctl(loop, LOOP_CLR_FD, nullptr), 0);

  close(backing);
  close(other);
  DeviceNodes::Close(loop);
}

TEST(LoopNodeTest, RefusesWhatCannotBackIt) {
  TestRoot root;
  const int loop = DeviceNodes::Open("/dev/loop0", O_RDWR);
  ASSERT_GE(loop, 0);
  const int folder = open(root.Path("/tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each refused request must set the given errno and must not bind the device.
  const struct {
    unsigned long request;
    void* arg;
    int error;
  } cases[] = {
      {LOOP_SET_FD, FdArgument(folder), EINVAL},        // not a regular file
      {LOOP_SET_FD, FdArgument(9999), EBADF},           // no such descriptor
      {LOOP_SET_FD, reinterpret_cast<void*>(~uintptr_t{0}), EBADF},
      {LOOP_GET_STATUS64, nullptr, EINVAL},             // not played
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(DeviceNodes::Ioctl(loop, c.request, c.arg), -1) << c.request;
    EXPECT_EQ(errno, c.error) << c.request;
  }
  // None of the refused requests left a binding behind.
  EXPECT_EQ(LoopNode::BoundFile(root.path()), "");
  close(folder);
  DeviceNodes::Close(loop);
}

}  // namespace
