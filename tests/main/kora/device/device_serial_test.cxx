// The board devices' serial port on a pseudo-terminal: the settings its
// open applies (read back from the line), the ones its close puts back,
// and reads and writes on the line.
#include "main/kora/device/device_serial.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {


class DeviceSerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.Link(root.Path("/dev/ttyS5")));
  }
  termios Settings() const {
    termios now = {};
    EXPECT_EQ(tcgetattr(line.slave(), &now), 0);
    return now;
  }

  TestRoot root;
  PtyPair line;
};

TEST_F(DeviceSerialTest, OpenAppliesTheRawOrCanonicalSettings) {
  struct Case {
    bool canonical;
    tcflag_t iflag;
    tcflag_t lflag;
  };
  const Case cases[] = {{false, IGNPAR, 0}, {true, IGNPAR | ICRNL, ICANON}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.canonical ? "canonical" : "raw");
    DeviceSerial port;
    ASSERT_GE(port.Open("/dev/ttyS5", SERIAL_BAUDRATE_9600, SERIAL_DATABITS_8, c.canonical), 0);
    const termios applied = Settings();
    EXPECT_EQ(applied.c_cflag, static_cast<tcflag_t>(B9600 | CS8 | CLOCAL | CREAD));
    EXPECT_EQ(cfgetospeed(&applied), static_cast<speed_t>(B9600));
    EXPECT_EQ(applied.c_iflag, c.iflag);
    EXPECT_EQ(applied.c_oflag, 0u);
    EXPECT_EQ(applied.c_lflag, c.lflag);
    // Control characters: VEOF is Ctrl-D in canonical mode; one byte is
    // enough for a read, without a timer; every other one is off.
    for (int i = 0; i < NCCS; ++i) {
      cc_t expected = 0;
      if (i == VMIN) expected = 1;
      if (i == VEOF && c.canonical) expected = 4;
      EXPECT_EQ(applied.c_cc[i], expected) << "c_cc[" << i << "]";
    }
    port.Close();
  }
}

TEST_F(DeviceSerialTest, CloseRestoresTheLinesSettings) {
  termios before = Settings();
  cfsetspeed(&before, B38400);
  before.c_iflag = IXON | ICRNL;
  before.c_lflag = ECHO | ISIG;
  before.c_cc[VINTR] = 3;
  before.c_cc[VMIN] = 7;
  ASSERT_EQ(tcsetattr(line.slave(), TCSANOW, &before), 0);
  before = Settings();

  DeviceSerial port("/dev/ttyS5", SERIAL_BAUDRATE_9600, SERIAL_DATABITS_8, false);
  ASSERT_GE(port.Open(), 0);
  EXPECT_NE(Settings().c_lflag, before.c_lflag);
  port.Close();
  EXPECT_EQ(port.GetHandle(), -1);
  const termios after = Settings();
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof(after.c_cc)), 0);
  port.Close();  // closed: nothing happens
}

TEST_F(DeviceSerialTest, ReadsAndWritesTheLineAndRefusesWhatItCannotDo) {
  DeviceSerial port;
  unsigned char buffer[16] = {};
  EXPECT_EQ(port.Open(), -1);  // no port set
  EXPECT_EQ(port.Read(buffer, sizeof(buffer)), -1);
  EXPECT_EQ(port.Write(buffer, sizeof(buffer)), -1);
  {
    LogCapture log;
    EXPECT_EQ(port.Open("/dev/ttyS9", SERIAL_BAUDRATE_9600, SERIAL_DATABITS_8, false), -1);
    EXPECT_TRUE(log.Contains("error: error: Cannot open device /dev/ttyS9."));
  }
  ASSERT_GE(port.Open("/dev/ttyS5", SERIAL_BAUDRATE_9600, SERIAL_DATABITS_8, false), 0);
  EXPECT_EQ(port.Read(nullptr, 4), -1);
  EXPECT_EQ(port.Write(nullptr, 4), -1);
  EXPECT_EQ(port.Read(buffer, 0), 0);
  EXPECT_EQ(port.Write(buffer, 0), 0);
  EXPECT_EQ(port.Read(buffer, sizeof(buffer)), -1);  // nothing there: the port never blocks

  const unsigned char hello[] = {'$', 'G', 0x00, 0xB5, '\r'};
  ASSERT_EQ(port.Write(hello, sizeof(hello)), static_cast<int>(sizeof(hello)));
  EXPECT_EQ(line.Received(), std::string(reinterpret_cast<const char*>(hello), sizeof(hello)));
  ASSERT_TRUE(line.Send("raw\rbytes"));
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    const int n = port.Read(buffer, sizeof(buffer));
    if (n > 0) got.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    return got.size() >= 9;
  }));
  EXPECT_EQ(got, "raw\rbytes");  // raw: no carriage return turned into a line end
}

}  // namespace
