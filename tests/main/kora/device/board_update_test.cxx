// The system update on the simulated board (sim/board/run-board, a card put
// in by layout-root --card-file): a newer package on the card is installed
// onto the other side, which then boots, and the box reboots once; started
// again with the same card, it neither updates nor reboots.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <string>

#include "tests/main/kora/device/update_fixtures.h"
#include "tests/support/board_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using update_fixtures::Ext2File;

constexpr size_t kMiB = 1 << 20;

// The account of the root's run, as board_account.py tells it.
std::string Account(const TestRoot& root) {
  return update_fixtures::Capture("/usr/bin/python3 " + update_fixtures::Quote(TestPaths::Source("sim/board/board_account.py")) +
                                  " " + update_fixtures::Quote(root.path()));
}

TEST(BoardUpdate, ANewerPackageIsInstalledOnceAndTheOtherSideBoots) {
  TestRoot root;
  update_fixtures::MakeTree(root.Path("/.board/package"),
                            {{"kora7/bin/kora7", "program 2.10.0"}, {"kora7/res/new/sound.wav", "sound"}});
  ASSERT_TRUE(update_fixtures::MakeExt2(root.Path("/.board/kora22_2.10.0.pkg"), root.Path("/.board/package"), 4 * kMiB));
  root.Layout({"--card-file", root.Path("/.board/kora22_2.10.0.pkg")});
  ASSERT_TRUE(root.Exists("/mnt/sdcard/kora22_2.10.0.pkg"));
  ASSERT_TRUE(root.Exists("/mnt/sdcard/NOR"));  // laid out as by a first start

  {
    BoardProcess board(root);
    ASSERT_TRUE(board.StartBoard());
    // A start with its LAN, the card check and the copy through the command
    // executor: followed as long as the board makes progress.
    ASSERT_TRUE(board.WaitForOutputWhileItGrows("chanage boot partition to : SLAVE")) << board.Output();
    // The service thread restarts the box: recorded after the shut-down's
    // wait, then kora7 ends.
    ASSERT_TRUE(WaitUntil([&] { return root.ReadFile("/.board/power-state") == "reboot\n"; })) << board.Output();
    ASSERT_TRUE(board.Wait().has_value());
    const std::string output = board.Output();
    std::smatch took;
    if (std::regex_search(output, took, std::regex("package copied onto /dev/nande in ([0-9]+) ms"))) {
      std::cout << "UpdateFirmware took " << took[1] << " ms" << std::endl;
    }
  }
  EXPECT_EQ(Ext2File(root.Path("/dev/nande"), "/kora7/bin/kora7"), "program 2.10.0");
  EXPECT_EQ(Ext2File(root.Path("/dev/nande"), "/kora7/res/new/sound.wav"), "sound");
  EXPECT_EQ(Ext2File(root.Path("/dev/nandd"), "/kora7/bin/kora7"), "");
  EXPECT_EQ(root.ReadFile("/dev/mtd0").substr(0, 6), std::string("SLAVE") + '\0');
  EXPECT_FALSE(root.Exists("/mnt/sdcard/kora22_2.10.0.pkg"));
  EXPECT_NE(Account(root).find("update: package kora22_2.10.0.pkg \u2192 side SLAVE"), std::string::npos)
      << Account(root);

  // Started again with the card still in the slot: nothing to install.
  BoardProcess again(root);
  ASSERT_TRUE(again.StartBoard());
  ASSERT_TRUE(again.WaitForOutputWhileItGrows("boot: SLAVE")) << again.Output();
  // The service thread's own look at the ready card.
  ASSERT_TRUE(again.WaitForOutputWhileItGrows("[RService] vehicle path File path /mnt/sdcard/vehicleprofile.dat"))
      << again.Output();
  // A minute of watching after that look: the box keeps running.
  EXPECT_FALSE(again.Wait(60s).has_value());
  EXPECT_EQ(root.ReadFile("/.board/power-state"), "reboot\n");
  const std::string output = again.Output();
  EXPECT_EQ(output.find("update file:"), std::string::npos);
  EXPECT_EQ(output.find("FW UPDATE"), std::string::npos);
  EXPECT_EQ(output.find("Sig Handler"), std::string::npos);
  again.Signal(SIGUSR1);
  again.Wait();
}

}  // namespace
