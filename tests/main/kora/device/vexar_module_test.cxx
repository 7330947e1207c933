/*
 * Tests the shared open of /dev/vexar made by Module_Open and Module_Close, and the Vexar_ calls
 * made through it. The fixture routes the node to a CountingVexar, whose static atomics count
 * opens, ioctls and live nodes; SetUp resets the first two. Calls made while no user holds the
 * module must not reach the node. Each open adds a user, and only the last close releases the
 * node. Register reads come from the node's state file, which is read again on every call.
 */
#include "main/kora/device/vexar_module.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "platform/vexar_node.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_stand_in.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_root.h"

namespace {

// The real state-file node, counting what reaches it.
class CountingVexar : public VexarNode {
 public:
  // The counters are static, so they outlive each node and still hold their values after
  // Module_Close destroys it. alive is not reset in SetUp: it goes back to 0 on its own once every
  // node is destroyed.
  static std::atomic<int> opens;
  static std::atomic<int> calls;
  static std::atomic<int> alive;
  CountingVexar() { ++alive; }
  ~CountingVexar() override { --alive; }
  int Open(const std::string& hostPath, int flags) override {
    ++opens;
    return VexarNode::Open(hostPath, flags);
  }
  int Ioctl(unsigned long request, void* arg) override {
    ++calls;
    return VexarNode::Ioctl(request, arg);
  }
};
std::atomic<int> CountingVexar::opens{0};
std::atomic<int> CountingVexar::calls{0};
std::atomic<int> CountingVexar::alive{0};

class VexarModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CountingVexar::opens = 0;
    CountingVexar::calls = 0;
  }

  TestRoot root;
  ScopedStandIn standIn{"/dev/vexar", [] { return std::unique_ptr<NodeStandIn>(new CountingVexar()); }};
};

// calls stays at 0 through both closed calls. After the open, one ioctl makes it 1, so the earlier
// I2C read never reached the node. It is still 1 after the close.
TEST_F(VexarModuleTest, NoCallReachesTheDriverWhileClosed) {
  uint32_t flags = 0;
  EXPECT_EQ(Vexar_IOCTL(VEXAR_IOC_CAMERA_FLAGS, &flags), -1);
  EXPECT_EQ(Vexar_I2C_READ8(3, 0x18, 0x0F), 0u);
  ASSERT_EQ(Module_Open(), 0);
  EXPECT_EQ(Vexar_IOCTL(VEXAR_IOC_CAMERA_FLAGS, &flags), 0);
  EXPECT_EQ(CountingVexar::calls, 1);
  Module_Close();
  EXPECT_EQ(CountingVexar::alive, 0);
  EXPECT_EQ(Vexar_IOCTL(VEXAR_IOC_CAMERA_FLAGS, &flags), -1);
  EXPECT_EQ(Vexar_I2C_READ8(3, 0x18, 0x0F), 0u);
  EXPECT_EQ(CountingVexar::calls, 1);
}

// Two opens share one node, so opens stays at 1. A close beyond the last user is ignored, so the
// count of users does not go below zero, and the next open opens the node again (opens becomes 2).
TEST_F(VexarModuleTest, UsersShareOneDescriptorUntilTheLastCloses) {
  ASSERT_EQ(Module_Open(), 0);
  ASSERT_EQ(Module_Open(), 0);
  EXPECT_EQ(CountingVexar::opens, 1);
  Module_Close();
  uint32_t flags = 0;
  EXPECT_EQ(Vexar_IOCTL(VEXAR_IOC_CAMERA_FLAGS, &flags), 0);  // one user left
  Module_Close();
  EXPECT_EQ(Vexar_IOCTL(VEXAR_IOC_CAMERA_FLAGS, &flags), -1);
  Module_Close();  // one close too many does nothing
  ASSERT_EQ(Module_Open(), 0);
  EXPECT_EQ(CountingVexar::opens, 2);
  Module_Close();
}

TEST_F(VexarModuleTest, StateFileRegisterReadsBack) {
  // A state-file line "i2c 3 0x18 0x0f 0x42" gives register 0x0F of address 0x18 on bus 3. So
  // Vexar_I2C_READ8(3, 0x18, 0x0F) returns 0x42.
  root.WriteFile("/dev/vexar", "i2c 3 0x18 0x0f 0x42\n");
  ASSERT_EQ(Module_Open(), 0);
  EXPECT_EQ(Vexar_I2C_READ8(3, 0x18, 0x0F), 0x42u);
  EXPECT_EQ(Vexar_I2C_READ8(3, 0x18, 0x10), 0u);  // not there: the request fails
  root.WriteFile("/dev/vexar", "i2c 3 0x18 0x0f 0x43\n");
  EXPECT_EQ(Vexar_I2C_READ8(3, 0x18, 0x0F), 0x43u);  // read afresh
  Module_Close();
}

TEST_F(VexarModuleTest, MissingNodeFailsTheOpen) {
  // With the node file removed, the open returns -1. The console text is checked exactly, so it
  // must carry no trailing newline.
  ASSERT_EQ(unlink(root.Path("/dev/vexar").c_str()), 0);
  StdoutCapture console;
  EXPECT_EQ(Module_Open(), -1);
  EXPECT_EQ(console.Text(), "[VEXAR] OPEN(/dev/vexar) FAILED!");
  uint32_t flags = 0;
  EXPECT_EQ(Vexar_IOCTL(VEXAR_IOC_CAMERA_FLAGS, &flags), -1);
}

}  // namespace
