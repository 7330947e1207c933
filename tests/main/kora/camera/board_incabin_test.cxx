// kora7 on the simulated board with the second in-cabin camera on
// /dev/video1: beside a 720p driver camera (detection flags 0x03) both
// capture threads run and the TV shows the in-cabin picture in its inset
// layer; beside a full-HD one (0x13) the in-cabin camera stays unused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "main/kora/device/vexar_module.h"
#include "tests/support/board_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

// The names of the program's threads.
std::set<std::string> ThreadNames(pid_t pid) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// Whether the inset copy holds a picture (not one flat level).
bool InsetShowsAPicture(const TestRoot& root) {
  const std::string inset = root.ReadFile("/.board/tv-inset.nv12");
  if (inset.size() != 240 * 160 * 3 / 2) return false;
  const auto [low, high] = std::minmax_element(
      inset.begin(), inset.begin() + 240 * 160,
      [](char a, char b) { return static_cast<uint8_t>(a) < static_cast<uint8_t>(b); });
  return static_cast<uint8_t>(*high) - static_cast<uint8_t>(*low) > 32;
}

struct Case {
  const char* size;
  const char* flags;  // the detection flags word the cameras announced
  bool incabinRuns;
};

class BoardIncabinTest : public ::testing::TestWithParam<Case> {};

TEST_P(BoardIncabinTest, TheInCabinCameraRunsOnlyBesideA720pCamera) {
  const Case c = GetParam();
  TestRoot root;
  BoardProcess board(root);
  board.SetEnv("KORA7_CAMERA_SIZE", c.size);
  board.SetEnv("KORA7_CAMERA2", "1");
  ASSERT_TRUE(board.StartBoard());
  ASSERT_TRUE(board.WaitForOutputWhileItGrows("KORA VERSION")) << board.Output();
  EXPECT_NE(root.ReadFile("/.board/camera2.log").find("/dev/video1"), std::string::npos);
  char flagsLine[64];
  std::snprintf(flagsLine, sizeof(flagsLine), "0x%08X %s\n", VEXAR_IOC_CAMERA_FLAGS, c.flags);
  EXPECT_NE(root.ReadFile("/dev/vexar").find(flagsLine), std::string::npos) << root.ReadFile("/dev/vexar");

  const pid_t kora7 = board.ProgramPid();
  std::set<std::string> names;
  bool inset = false;
  WaitUntil([&] {
    names = ThreadNames(kora7);
    inset = InsetShowsAPicture(root);
    return names.count("CameraDSMFornt") != 0 && (!c.incabinRuns || (names.count("CameraRear") != 0 && inset));
  }, WaitBound(), std::chrono::milliseconds(200));
  EXPECT_EQ(names.count("CameraDSMFornt"), 1u);
  EXPECT_EQ(names.count("CameraRear"), c.incabinRuns ? 1u : 0u);
  EXPECT_EQ(inset, c.incabinRuns) << root.ReadFile("/dev/disp") << root.ReadFile("/.board/tv-inset.nv12").size()
                                  << " screen " << root.ReadFile("/.board/tv-screen.nv12").size();
  if (c.incabinRuns) {
    // The display has its inset layer (channel 0, layer 1) on.
    EXPECT_NE(root.ReadFile("/dev/disp").find("layer 0 1 enable 1"), std::string::npos) << root.ReadFile("/dev/disp");
  }
  EXPECT_FALSE(board.Wait(std::chrono::milliseconds(0)).has_value()) << "kora7 lives";
  board.Kill();
}

INSTANTIATE_TEST_SUITE_P(Flags, BoardIncabinTest,
                         ::testing::Values(Case{"1280x720", "0x00000003", true}, Case{"1920x1080", "0x00000013", false}),
                         [](const auto& info) { return info.param.incabinRuns ? "p720" : "p1080"; });

}  // namespace
