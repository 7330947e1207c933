// The CAN bus stand-in against an independent member written in Python from
// the kernel's record layouts (tests/platform/can_bus_member.py): what one
// side writes, the other reads field by field; filters and the FD-frames
// option act on receive as the kernel's do.
#include "platform/can_socket.h"

#include <gtest/gtest.h>
#include <linux/can.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

class CanSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus folder under the test root is what makes "can0" an interface that Open can find.
    mBus = root.path() + CanSocket::kBusFolder + "/can0";
    std::filesystem::create_directories(mBus);
  }
  void TearDown() override {
    // pclose waits for the Python member to exit, so none outlives the test's root.
    if (mMember != nullptr) pclose(mMember);
  }

  void SetMtu(int mtu) { std::ofstream(mBus + "/mtu") << mtu << "\n"; }

  // An open, bound socket on can0 as the CAN link sets it up.
  void OpenDevice(CanSocket& socket) {
    ASSERT_TRUE(socket.Open("can0")) << strerror(errno);
    ASSERT_TRUE(socket.IsStandIn());
    ASSERT_TRUE(socket.Bind()) << strerror(errno);
  }

  // Starts the Python member; returns once it is on the bus.
  void StartMember(int receiveCount, const std::vector<std::string>& frames) {
    // The command line is the script, the bus folder, how many records the member reads, and then
    // each frame it sends, quoted.
    std::string command = TestPaths::Source("tests/platform/can_bus_member.py") + " '" + mBus + "' " +
                          std::to_string(receiveCount);
    for (const std::string& frame : frames) command += " '" + frame + "'";
    mMember = popen(command.c_str(), "r");
    ASSERT_NE(mMember, nullptr);
    // The member's "ready" line is awaited, so sends do not start before it has joined the bus.
    ASSERT_EQ(ReadLine(), "ready");
  }

  std::string ReadLine() {
    char line[512];
    // End of output reads as "<end>"; tests use it to know that a sending member has finished and
    // exited.
    if (fgets(line, sizeof(line), mMember) == nullptr) return "<end>";
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The next record that passes, within the wait bound.
  ssize_t NextRecord(CanSocket& socket, canfd_frame* frame) {
    ssize_t size = 0;
    // Receive is polled until it returns a size other than zero; 0 is returned if none comes
    // within the bound.
    WaitUntil([&] { return (size = socket.Receive(frame)) != 0; });
    return size;
  }

  TestRoot root;
  std::string mBus;
  FILE* mMember = nullptr;
};

TEST_F(CanSocketTest, NoBusFolderIsNoInterface) {
  CanSocket socket;
  EXPECT_FALSE(socket.Open("can1"));
  // A name that climbs out of the bus folder is refused like a missing one.
  EXPECT_FALSE(socket.Open("../can0"));
  // Mtu is -1 when no interface is open.
  EXPECT_EQ(socket.Mtu(), -1);
}

TEST_F(CanSocketTest, MtuFollowsTheBusFile) {
  CanSocket socket;
  ASSERT_TRUE(socket.Open("can0"));
  EXPECT_EQ(socket.Mtu(), 16);  // no file: a classic adapter
  SetMtu(72);
  EXPECT_EQ(socket.Mtu(), 72);
  SetMtu(16);
  EXPECT_EQ(socket.Mtu(), 16);
}

TEST_F(CanSocketTest, MemberRecordsReadByKernelLayout) {
  SetMtu(72);
  CanSocket socket;
  OpenDevice(socket);
  StartMember(3, {});

  can_frame classic;
  std::memset(&classic, 0, sizeof(classic));
  classic.can_id = 0x316;
  classic.can_dlc = 8;
  const unsigned char data[] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(classic.data, data, 8);
  ASSERT_TRUE(socket.Send(&classic, CAN_MTU));

  classic.can_id = 0x18FF1234 | CAN_EFF_FLAG;
  classic.can_dlc = 2;
  ASSERT_TRUE(socket.Send(&classic, CAN_MTU));

  canfd_frame fd;
  std::memset(&fd, 0, sizeof(fd));
  fd.can_id = 0x700;
  fd.len = 8;
  std::memcpy(fd.data, data, 8);
  ASSERT_TRUE(socket.Send(&fd, CANFD_MTU));

  EXPECT_EQ(ReadLine(), "rx 16 316 8 0102030405060708");
  // The extended identifier is printed with CAN_EFF_FLAG, 0x80000000, set: 0x18FF1234 becomes
  // 98ff1234.
  EXPECT_EQ(ReadLine(), "rx 16 98ff1234 2 0102");
  // The FD record arrives at its full 72-byte size, since the interface's MTU is 72.
  EXPECT_EQ(ReadLine(), "rx 72 700 8 0102030405060708");
}

TEST_F(CanSocketTest, FdFrameRefusedOnClassicInterface) {
  SetMtu(16);
  CanSocket socket;
  OpenDevice(socket);
  canfd_frame fd;
  std::memset(&fd, 0, sizeof(fd));
  EXPECT_FALSE(socket.Send(&fd, CANFD_MTU));
  EXPECT_FALSE(socket.Send(&fd, 20));  // not a record size
}

TEST_F(CanSocketTest, FiltersAndFdOptionApplyOnReceive) {
  SetMtu(72);
  CanSocket socket;
  OpenDevice(socket);
  const can_filter filters[] = {{0x316, 0x7FF}, {0x18FEF100, 0x1FFFFFFF}};
  ASSERT_TRUE(socket.SetFilters(filters, 2));
  // 0x317 and 0x18FEF101 are filtered; the FD frame is not taken before the
  // FD option; the extended frame matches its setting with the flag set.
  StartMember(0, {"317#01", "18FEF101#02", "316##0303", "316#0404", "18FEF100#05050505"});
  ASSERT_EQ(ReadLine(), "<end>");  // all sent

  canfd_frame frame;
  // 0x317 and 0x18FEF101 are dropped and the FD frame is not taken, so the first record is
  // 316#0404: classic size, two bytes, second byte 4.
  ASSERT_EQ(NextRecord(socket, &frame), static_cast<ssize_t>(CAN_MTU));
  EXPECT_EQ(frame.can_id, 0x316u);
  EXPECT_EQ(frame.len, 2);
  EXPECT_EQ(frame.data[1], 4);
  ASSERT_EQ(NextRecord(socket, &frame), static_cast<ssize_t>(CAN_MTU));
  EXPECT_EQ(frame.can_id, 0x18FEF100u | CAN_EFF_FLAG);
  EXPECT_EQ(frame.len, 4);
  // Only two frames passed; no further record waits.
  EXPECT_EQ(socket.Receive(&frame), 0);

  pclose(mMember);
  mMember = nullptr;
  // Once FD frames are enabled, the FD frame comes as a 72-byte record.
  ASSERT_TRUE(socket.EnableFdFrames());
  StartMember(0, {"316##0606"});
  ASSERT_EQ(ReadLine(), "<end>");
  ASSERT_EQ(NextRecord(socket, &frame), static_cast<ssize_t>(CANFD_MTU));
  EXPECT_EQ(frame.len, 2);
  EXPECT_EQ(frame.data[0], 6);
}

TEST_F(CanSocketTest, NoFiltersReceiveNothing) {
  CanSocket socket;
  OpenDevice(socket);
  // An empty filter list drops every frame, not none.
  ASSERT_TRUE(socket.SetFilters(nullptr, 0));
  StartMember(0, {"316#01"});
  ASSERT_EQ(ReadLine(), "<end>");
  canfd_frame frame;
  EXPECT_EQ(socket.Receive(&frame), 0);
}

TEST_F(CanSocketTest, RecordsCheckedBeforeUse) {
  struct Case {
    size_t size;
    unsigned char length;
    bool valid;
  };
  const Case cases[] = {
      {CAN_MTU, 0, true},    {CAN_MTU, 8, true},     {CAN_MTU, 9, false},  {CANFD_MTU, 64, true},
      {CANFD_MTU, 65, false}, {CANFD_MTU, 255, false}, {15, 0, false},        {17, 0, false},
      {0, 0, false},
  };
  for (const Case& c : cases) {
    unsigned char record[CANFD_MTU + 8] = {};
    record[4] = c.length;
    EXPECT_EQ(CanSocket::ValidRecord(record, c.size), c.valid) << c.size << " " << int(c.length);
  }
}

TEST_F(CanSocketTest, ClosedMemberLeavesTheBus) {
  CanSocket socket;
  OpenDevice(socket);
  const auto members = [&] {
    size_t count = 0;
    // Each open socket shows as an entry in the bus folder named with kMemberPrefix.
    for (const auto& entry : std::filesystem::directory_iterator(mBus)) {
      count += entry.path().filename().string().rfind(CanSocket::kMemberPrefix, 0) == 0;
    }
    return count;
  };
  {
    CanSocket other;
    OpenDevice(other);
    EXPECT_EQ(members(), 2u);
  }
  // Destroying the other socket removes its entry, and the remaining socket still sends.
  EXPECT_EQ(members(), 1u);
  can_frame frame{};
  EXPECT_TRUE(socket.Send(&frame, CAN_MTU));
}

}  // namespace
