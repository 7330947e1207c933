// The fleet serial link on a pseudo-terminal linked as the root's
// /dev/ttyS5: the rate table, reads sized by the reader, the routes by
// "FMSFormat" (Vidori's bytes dropped one at a time, the other back-ends'
// through the seam), a port that cannot open, writes.
#include "main/kora/fleet/serial_link.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <memory>
#include <string>

#include "tests/main/kora/fleet/recording_fleet_reader.h"
#include "tests/support/pty_pair.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

TEST(SerialLinkRateTest, RateByBaudSettingAndFormat) {
  struct Case {
    int format;
    int baud;
    int rate;
  };
  const Case cases[] = {
      {0, 0, 0},      {0, 1, 9600},   {0, 2, 19200},  {0, 3, 57600},  {0, 4, 115200},
      {0, 5, 0},      {5, 255, 0},    {7, 0, 115200}, {7, 1, 115200}, {8, 3, 57600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SerialLink::BaudRateFor(c.format, c.baud), c.rate) << c.format << "/" << c.baud;
  }
}

class SerialLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.Link(root.Path("/dev/ttyS5")));
  }
  speed_t LineSpeed() const {
    termios settings{};
    tcgetattr(pty.slave(), &settings);
    return cfgetospeed(&settings);
  }

  TestRoot root;
  PtyPair pty;
  RecordingNeighbours neighbours;
  RecordingFleetReader reader;
};

TEST_F(SerialLinkTest, ReadsAsManyBytesAsTheReaderAsks) {
  SerialLink link(reader);
  reader.Answer({4, 2});
  ASSERT_TRUE(link.Start(0, 4));
  EXPECT_EQ(LineSpeed(), static_cast<speed_t>(B115200));
  ASSERT_TRUE(pty.Send("QyABCxyz"));
  ASSERT_TRUE(WaitUntil([&] { return reader.Bytes() == "QyABCxyz"; }));
  const std::vector<std::string> expected = {"Q", "yABC", "xy", "z"};
  EXPECT_EQ(reader.Deliveries(), expected);

  const std::string frame = "[yAX";
  EXPECT_EQ(link.SendMessage(reinterpret_cast<const unsigned char*>(frame.data()), 4), 4);
  EXPECT_EQ(pty.Received(), frame);
}

TEST_F(SerialLinkTest, AnAnswerOutsideTheBufferIsHeldToIt) {
  SerialLink link(reader);
  reader.Answer({0, -3, 100000});
  ASSERT_TRUE(link.Start(0, 1));
  EXPECT_EQ(LineSpeed(), static_cast<speed_t>(B9600));
  ASSERT_TRUE(pty.Send("abc"));
  ASSERT_TRUE(WaitUntil([&] { return reader.Deliveries().size() == 3; }));
  // The 100000 was held to the read buffer: the next read waits for 8192.
  const std::string big(SerialLink::kBufferSize, 'x');
  ASSERT_TRUE(pty.Send(big));
  ASSERT_TRUE(WaitUntil([&] { return reader.Deliveries().size() == 4; }));
  EXPECT_EQ(reader.Deliveries().back().size(), SerialLink::kBufferSize);
}

TEST_F(SerialLinkTest, VidoriAlwaysOpensAt115200AndDropsWhatComes) {
  SerialLink link(reader);
  ASSERT_TRUE(link.Start(7, 0));
  EXPECT_EQ(link.route(), FleetRoute::Peer::kVidori);
  EXPECT_EQ(LineSpeed(), static_cast<speed_t>(B115200));
  ASSERT_TRUE(pty.Send("dropped"));
  // Still reading, one byte at a time: a later byte goes the same way and
  // nothing reached any reader.
  const std::string after = "x";
  EXPECT_EQ(link.SendMessage(reinterpret_cast<const unsigned char*>(after.data()), 1), 1);
  EXPECT_EQ(pty.Received(), "x");
  EXPECT_TRUE(reader.Deliveries().empty());
  EXPECT_TRUE(neighbours.Calls().empty());
}

TEST_F(SerialLinkTest, OtherBackEndsReadThroughTheSeam) {
  struct Case {
    int format;
    const char* call;
  };
  const Case cases[] = {{2, "DLCManager::OnReadSerial 1"},
                        {3, "GeotabManager::OnReadSerial 1"},
                        {4, "ZodiManager::OnReadSerial 1"}};
  for (const Case& c : cases) {
    neighbours.Take();
    SerialLink link(reader);
    ASSERT_TRUE(link.Start(c.format, 2));
    ASSERT_TRUE(pty.Send("ab"));
    ASSERT_TRUE(WaitUntil([&] { return neighbours.Count(c.call) == 2; })) << c.format;
  }
  EXPECT_TRUE(reader.Deliveries().empty());
}

TEST_F(SerialLinkTest, FormatsFiveAndEightReadIntoTheFmsReader) {
  for (int format : {5, 8}) {
    RecordingFleetReader own;
    SerialLink link(own);
    ASSERT_TRUE(link.Start(format, 3));
    ASSERT_TRUE(pty.Send("Z"));
    ASSERT_TRUE(WaitUntil([&] { return own.Bytes() == "Z"; })) << format;
  }
}

TEST_F(SerialLinkTest, NoPortWithoutARateOrADevice) {
  SerialLink link(reader);
  EXPECT_FALSE(link.Start(0, 0));
  const unsigned char byte = 1;
  EXPECT_EQ(link.SendMessage(&byte, 1), 0);

  // A rate but no device behind the path: the result says so.
  pty.Close();
  unlink(root.Path("/dev/ttyS5").c_str());
  EXPECT_FALSE(link.Start(0, 4));
  EXPECT_FALSE(link.IsOpen());
}

}  // namespace
