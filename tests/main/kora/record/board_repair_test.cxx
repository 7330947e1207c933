// The repair at mount on the simulated board (sim/board/run-board, its
// executor and card tools): the first start formats the blank card and
// lays out all six folders; the board is switched off, and the card is left
// as a power cut and outside hands leave it (plant_repair_card.py); the next
// start repairs it, which the board's account tells.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "tests/support/board_process.h"
#include "tests/support/media_probe.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

const std::string kNor = "/mnt/sdcard/NOR/";

size_t FileCount(const TestRoot& root, const std::string& folder) {
  size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root.Path(folder), error)) {
    count += entry.is_regular_file() ? 1 : 0;
  }
  return count;
}

std::string Account(const TestRoot& root) {
  std::string account;
  RunTool("python3 " + TestPaths::Source("sim/board/board_account.py") + " " + ShellQuoted(root.path()), &account);
  return account;
}

TEST(BoardRepairTest, ACardLeftByAPowerCutIsRepairedAtTheNextStart) {
  TestRoot root;
  size_t norSlots = 0;
  {
    BoardProcess board(root);
    board.SetEnv("KORA7_CAMERA", "0");
    ASSERT_TRUE(board.StartBoard());
    ASSERT_TRUE(board.WaitForOutputWhileItGrows("fsck res : NEED FORMAT")) << board.Output();
    ASSERT_TRUE(board.WaitForOutputWhileItGrows("KORA VERSION")) << board.Output();
    // Laid out by the formatter and mounted.
    ASSERT_TRUE(WaitUntil([&] {
      return root.ReadFile("/proc/mounts").find(root.Path("/mnt/sdcard")) != std::string::npos &&
             root.Exists("/mnt/sdcard/DRV/data_00000.drv");
    })) << board.Output();
    norSlots = FileCount(root, kNor);
    ASSERT_GT(norSlots, 5u);
    ASSERT_TRUE(board.Signal(SIGUSR1));  // the power-off request
    ASSERT_TRUE(board.Wait().has_value()) << board.Output();
  }

  std::string planted;
  ASSERT_TRUE(RunTool(TestPaths::Source("tests/main/kora/record/plant_repair_card.py") + " " +
                          ShellQuoted(root.path()),
                      &planted, true))
      << planted;
  const size_t evtFiles = FileCount(root, "/mnt/sdcard/EVT");

  BoardProcess board(root);
  board.SetEnv("KORA7_CAMERA", "0");
  ASSERT_TRUE(board.StartBoard());
  // The repair's last step, in the board's console; then in its account.
  ASSERT_TRUE(board.WaitForOutputWhileItGrows("repair: slot " + kNor + "00000000_000005.dat made again"))
      << board.Output();
  const std::string lastLine = "SD card repair: slot " + kNor + "00000000_000005.dat made again";
  ASSERT_TRUE(WaitUntil([&] { return Account(root).find(lastLine) != std::string::npos; }))
      << Account(root) << "\n" << board.Output();
  const std::string account = Account(root);
  for (const std::string& told : {
           std::string("SD card repair: begins"),
           "SD card repair: " + kNor + "lost.mp4 named back 20260101_000100_NOR.mp4",
           "SD card repair: " + kNor + "other_card.mp4 deleted (its repair block is of another folder, share or card)",
           "SD card repair: " + kNor + "no_block.mp4 deleted (no valid repair block of this folder)",
           "SD card repair: " + kNor + "far_slot.mp4 deleted (no valid repair block of this folder)",
           "SD card repair: " + kNor + "escape.mp4 deleted (no valid repair block of this folder)",
       }) {
    EXPECT_NE(account.find(told), std::string::npos) << told << "\n" << account;
  }
  EXPECT_TRUE(root.Exists(kNor + "20260101_000000_NOR.mp4"));
  EXPECT_TRUE(root.Exists(kNor + "20260101_000100_NOR.mp4"));
  for (const char* gone : {"lost.mp4", "other_card.mp4", "no_block.mp4", "far_slot.mp4", "escape.mp4"}) {
    EXPECT_FALSE(root.Exists(kNor + gone)) << gone;
  }
  EXPECT_EQ(FileCount(root, kNor), norSlots);
  EXPECT_EQ(FileCount(root, "/mnt/sdcard/EVT"), evtFiles);
  EXPECT_FALSE(root.Exists("/mnt/sdcard/EVT/x"));
  EXPECT_EQ(root.ReadFile("/mnt/sdcard/SNP/notes.txt"), "kept");
  EXPECT_EQ(root.ReadFile("/mnt/sdcard/FTP/upload.bin"), "kept");
  EXPECT_EQ(root.ReadFile("/mnt/sdcard/DRV/extra.drv"), "kept");
  ASSERT_TRUE(board.Signal(SIGUSR1));
  EXPECT_TRUE(board.Wait().has_value());
}

}  // namespace
