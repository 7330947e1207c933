// The simulated slcand makes the interface's bus folder, on which a CAN
// socket of the device then opens; names that are no interface are refused.
#include "sim/executor/can_adapter_tool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/can_socket.h"
#include "tests/support/read_host_file.h"
#include "tests/support/test_root.h"

namespace {

class CanAdapterToolTest : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> args) { return SlcandTool(ToolCall{"slcand", std::move(args), root}); }

  TestRoot board;
  const std::string root = board.path();
};

TEST_F(CanAdapterToolTest, MakesTheBusOfTheInterface) {
  CanSocket socket;
  EXPECT_FALSE(socket.Open("can0"));
  ASSERT_EQ(Run({"-S", "921600", root + "/dev/ttyS3", "can0"}), 0);
  EXPECT_EQ(ReadHostFile(root + "/.board/can/can0/mtu"), "16\n");
  ASSERT_TRUE(socket.Open("can0"));
  EXPECT_EQ(socket.Mtu(), 16);
  // Run again (slcand restarted): a bus set to CAN FD stays so.
  std::ofstream(root + "/.board/can/can0/mtu") << "72\n";
  ASSERT_EQ(Run({"-S", "921600", root + "/dev/ttyS3", "can0"}), 0);
  EXPECT_EQ(ReadHostFile(root + "/.board/can/can0/mtu"), "72\n");
}

TEST_F(CanAdapterToolTest, RefusesWhatIsNoInterfaceName) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"../can0"}, {".."}, {"can0/x"}, {"a-name-far-too-long"}, {""}}) {
    EXPECT_EQ(Run(args), 1) << (args.empty() ? "(none)" : args.back());
  }
  EXPECT_FALSE(std::filesystem::exists(root + "/.board/can"));
}

// The device brings the interface up with "ifconfig can0 up" once slcand
// made it: on the bus folder, as the box's ifconfig does on slcan's.
TEST_F(CanAdapterToolTest, IfconfigSetsTheStateOfTheAdaptersInterface) {
  const auto ifconfig = [&](std::vector<std::string> args) {
    return CanInterfaceIfconfig(ToolCall{"ifconfig", std::move(args), root}, "can0");
  };
  EXPECT_FALSE(IsCanAdapterInterface(root, "can0"));
  ASSERT_EQ(Run({"-S", "921600", root + "/dev/ttyS3", "can0"}), 0);
  ASSERT_TRUE(IsCanAdapterInterface(root, "can0"));
  EXPECT_FALSE(IsCanAdapterInterface(root, "can1"));
  EXPECT_FALSE(IsCanAdapterInterface(root, "../can/can0"));

  EXPECT_EQ(ifconfig({"can0", "up"}), 0);
  EXPECT_EQ(ReadHostFile(root + "/.board/can/can0/operstate"), "up\n");
  EXPECT_EQ(ifconfig({"can0", "down"}), 0);
  EXPECT_EQ(ReadHostFile(root + "/.board/can/can0/operstate"), "down\n");
  EXPECT_EQ(ifconfig({"can0"}), 0);
  // An address is nothing a CAN interface takes.
  EXPECT_EQ(ifconfig({"can0", "10.0.0.1", "up"}), 1);
  EXPECT_EQ(ReadHostFile(root + "/.board/can/can0/operstate"), "down\n");
}

}  // namespace
