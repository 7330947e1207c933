/*
 * Tests the emulated /dev/vexar device node, whose ioctl requests are served from a text state
 * file at the same path under the test root. Read requests take their words from the file's line
 * for the request number, and the I2C read looks up an "i2c" line by bus, address and register.
 * Write requests rewrite the whole file through VexarState. The node is opened in SetUp after
 * TestRoot has laid out the board's files, and closed in TearDown.
 */
#include "platform/vexar_node.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/device_nodes.h"
#include "platform/vexar_state.h"
#include "tests/support/test_root.h"

namespace {

// Under the Linux ioctl encoding this is 0x80044D08: read direction 0x80000000, size 4 shifted to
// 0x40000, type 'M' (0x4D) shifted to 0x4D00, and number 8. The state file keys its lines by that
// same number.
constexpr unsigned long kReadFlags = _IOR('M', 8, uint32_t);
// Two words make the size 8, so this request is 0x40084D0A, the key its line gets in the state
// file.
constexpr unsigned long kWriteLeds = _IOW('M', 10, uint32_t[2]);
constexpr unsigned long kWriteWifi = _IOW('M', 11, uint32_t);
// The caller fills bus, address and register in the first three words, and a successful call
// stores the register's value in the fourth.
constexpr unsigned long kI2cRead = _IOR('M', 3, uint32_t[4]);

class VexarNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd = DeviceNodes::Open("/dev/vexar", O_RDWR);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override { DeviceNodes::Close(fd); }

  TestRoot root;
  int fd = -1;
};

TEST_F(VexarNodeTest, ReadsFollowTheFileAsItChanges) {
  uint32_t flags = 7;
  ASSERT_EQ(DeviceNodes::Ioctl(fd, kReadFlags, &flags), 0);
  EXPECT_EQ(flags, 0u);  // the laid-out board has no camera
  // The file is rewritten after the open, so the following ioctl only sees 0x13 if the node reads
  // the file on each request rather than once at open.
  root.WriteFile("/dev/vexar", "0x80044D08 0x13\ni2c 3 0x18 0x0f 0x42\n");
  ASSERT_EQ(DeviceNodes::Ioctl(fd, kReadFlags, &flags), 0);
  EXPECT_EQ(flags, 0x13u);

  // The lookup matches the file's "0x0f" against 0x0F, so register fields are compared as numbers,
  // not as text.
  uint32_t record[4] = {3, 0x18, 0x0F, 0};
  ASSERT_EQ(DeviceNodes::Ioctl(fd, kI2cRead, record), 0);
  EXPECT_EQ(record[3], 0x42u);
}

TEST_F(VexarNodeTest, FailuresNameTheirCause) {
  // Only request 9's line exists, and it holds one word, which sets up the EIO cases below.
  root.WriteFile("/dev/vexar", "0x80084D09 1\n");
  struct Case {
    unsigned long request;
    int error;
  } cases[] = {
      {_IOR('M', 9, uint32_t[2]), EIO},   // the line has one word, not two
      {_IOR('M', 42, uint32_t), EIO},     // no line
      {_IOR('Q', 8, uint32_t), ENOTTY},   // not the driver's type
      {_IO('M', 8), ENOTTY},              // no direction
  };
  for (const Case& c : cases) {
    // Sized for the largest case (two words) and zeroed, so no request reads past the buffer.
    uint32_t words[2] = {};
    // Cleared so a stale errno left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(DeviceNodes::Ioctl(fd, c.request, words), -1) << std::hex << c.request;
    EXPECT_EQ(errno, c.error) << std::hex << c.request;
  }
  // The file was replaced above and no longer has the i2c line, so this register has no value.
  uint32_t record[4] = {3, 0x18, 0x0F, 0};  // register not listed
  errno = 0;
  EXPECT_EQ(DeviceNodes::Ioctl(fd, kI2cRead, record), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(VexarNodeTest, WritesReplaceTheFileAtOnce) {
  struct stat before;
  ASSERT_EQ(stat(root.Path("/dev/vexar").c_str(), &before), 0);
  uint32_t pattern[2] = {3, 250};
  ASSERT_EQ(DeviceNodes::Ioctl(fd, kWriteLeds, pattern), 0);
  struct stat after;
  ASSERT_EQ(stat(root.Path("/dev/vexar").c_str(), &after), 0);
  // A new inode means the text went to another file that was renamed over the old one, so a reader
  // sees either the whole old text or the whole new text.
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place
  EXPECT_EQ(after.st_mode & 0777, 0600u);

  std::vector<uint32_t> words;
  // The state is keyed by the 32-bit request number, so the unsigned long request is narrowed
  // before the lookup.
  ASSERT_TRUE(VexarState::Parse(root.ReadFile("/dev/vexar")).Words(static_cast<uint32_t>(kWriteLeds), &words));
  EXPECT_EQ(words, (std::vector<uint32_t>{3, 250}));
  // The flags line from the laid-out file survives the LED write, now in eight-digit hex form.
  EXPECT_NE(root.ReadFile("/dev/vexar").find("0x80044D08 0x00000000"), std::string::npos);  // kept
}

TEST_F(VexarNodeTest, RequestWithoutArgumentIsRecorded) {
  constexpr unsigned long kSuperCapOff = _IO('M', 12);
  // With no direction and no size, _IO('M', 12) encodes to 0x4D0C, which is 19724.
  static_assert(kSuperCapOff == 19724, "the driver's super-capacitor-off request");
  // Each request a line of its own: the request's number, no words.
  ASSERT_EQ(DeviceNodes::Ioctl(fd, kSuperCapOff, nullptr), 0);
  ASSERT_EQ(DeviceNodes::Ioctl(fd, kSuperCapOff, nullptr), 0);
  const std::string text = root.ReadFile("/dev/vexar");
  // Newlines on both sides prove the line carries the number and no words.
  const size_t first = text.find("\n0x00004D0C\n");
  ASSERT_NE(first, std::string::npos) << text;
  // Searching from one past the first hit finds a second line, so the repeated request was
  // appended rather than merged into the first.
  EXPECT_NE(text.find("\n0x00004D0C\n", first + 1), std::string::npos) << text;
  // Another request without argument is still not the driver's.
  uint32_t word = 0;
  errno = 0;
  // Number 13 also has no direction, but only number 12 is taken without an argument.
  EXPECT_EQ(DeviceNodes::Ioctl(fd, _IO('M', 13), &word), -1);
  EXPECT_EQ(errno, ENOTTY);
}

TEST_F(VexarNodeTest, WritersFromSeveralThreadsLoseNothing) {
  auto writer = [this](unsigned long request) {
    for (uint32_t i = 1; i <= 50; ++i) {
      uint32_t words[2] = {i, i};
      // Each thread's last write is 50, so the final file must hold 50 for both requests; an
      // update one thread makes between the other's read and rename would otherwise be lost.
      ASSERT_EQ(DeviceNodes::Ioctl(fd, request, words), 0);
    }
  };
  std::thread leds(writer, kWriteLeds);
  std::thread wifi(writer, kWriteWifi);
  leds.join();
  wifi.join();
  const VexarState state = VexarState::Parse(root.ReadFile("/dev/vexar"));
  std::vector<uint32_t> words;
  ASSERT_TRUE(state.Words(static_cast<uint32_t>(kWriteLeds), &words));
  EXPECT_EQ(words, (std::vector<uint32_t>{50, 50}));
  ASSERT_TRUE(state.Words(static_cast<uint32_t>(kWriteWifi), &words));
  // The Wi-Fi request's size is one uint32_t, so only the first word of the two-word buffer is
  // recorded.
  EXPECT_EQ(words, (std::vector<uint32_t>{50}));
}

}  // namespace
