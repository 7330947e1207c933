// The shared state board and the system bus at the start of kora7 on a
// simulated board.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/board_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

namespace {


class BoardStartTest : public ::testing::Test {
 protected:
  // The name the board's launchers look for (sim/board/board_objects.py).
  std::string BoardName() const {
    // The helper runs the script's "name" command with the root path. On failure the text below
    // takes the place of the name, so the expectation that fails shows the script's output.
    BoardProcess helper(root, /*namespaces=*/false);
    if (!helper.Start({TestPaths::Source("sim/board/board_objects.py"), "name", "FIXGKTNbqaspblKVPEPOH", root.path()}) ||
        helper.Wait().value_or(-1) != 0) {
      return "(board_objects.py failed: " + helper.Output() + ")";
    }
    std::string name = helper.Output();
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }

  TestRoot root;
};

TEST_F(BoardStartTest, StartUpCreatesTheBoardUnderTheRootsName) {
  BoardProcess device(root);
  ASSERT_TRUE(device.StartDevice());
  ASSERT_TRUE(device.WaitForOutput("KORA VERSION")) << device.Output();
  const std::string output = device.Output();
  const std::string name = BoardName();
  EXPECT_NE(output.find("shared state board \"" + name + "\""), std::string::npos) << output;
  // POSIX shared memory objects appear under /dev/shm on Linux, so the board's file must exist
  // there under the same name.
  EXPECT_EQ(access(("/dev/shm/" + name).c_str(), F_OK), 0);
  // The board is made before the banner; the speeds come from the settings.
  EXPECT_LT(output.find("shared state board"), output.find("KORA START"));
  // The speed line, with the value shown in brackets, must come from the settings before the
  // banner.
  EXPECT_NE(output.find("detect speed Test Mode [0]"), std::string::npos) << output;
  EXPECT_LT(output.find("detect speed Test Mode"), output.find("KORA START"));
}

TEST_F(BoardStartTest, BoardFailureEndsTheStartUpWithOne) {
  // Inside the board's own mount namespace, /dev/shm is read-only.
  BoardProcess device(root);
  device.UseDiskAudio();
  // The shell receives kora7's path as $0. It mounts a read-only tmpfs over /dev/shm and then
  // execs kora7 in its own place.
  ASSERT_TRUE(device.Start({"/bin/sh", "-c", "mount -t tmpfs -o ro tmpfs /dev/shm && exec \"$0\"",
                            root.Path("/kora7/bin/kora7")}));
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value()) << device.Output();
  EXPECT_EQ(*status, 1) << device.Output();
  const std::string output = device.Output();
  // The failure must be reported by the shared manager, with the system's error text, and must end
  // before the banner.
  EXPECT_NE(output.find("[ERR][shared_manager.cxx:"), std::string::npos) << output;
  EXPECT_NE(output.find("Read-only file system"), std::string::npos) << output;
  EXPECT_EQ(output.find("KORA START"), std::string::npos);
}

TEST_F(BoardStartTest, TheBoardRunsKora7WithItsOwnSystemBus) {
  BoardProcess board(root);
  ASSERT_TRUE(board.StartBoard());
  ASSERT_TRUE(board.WaitForOutputWhileItGrows("KORA VERSION")) << board.Output();
  // The address uses the unix:path= form that D-Bus clients read from DBUS_SYSTEM_BUS_ADDRESS.
  const std::string address = "unix:path=" + root.Path("/run/dbus/system_bus_socket");
  EXPECT_NE(board.Output().find("sim: system bus at " + address), std::string::npos) << board.Output();

  // The bus answers at the root's socket.
  BoardProcess peer(root, false);
  // The peer runs outside the board's namespaces and reaches the bus only through this address.
  peer.SetEnv("DBUS_SYSTEM_BUS_ADDRESS", address);
  ASSERT_TRUE(peer.Start({"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"}));
  const auto status = peer.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << peer.Output();
  // The bus's ListNames reply always includes the bus's own name, so finding it shows the bus
  // answered.
  EXPECT_NE(peer.Output().find("string \"org.freedesktop.DBus\""), std::string::npos) << peer.Output();
}

}  // namespace
