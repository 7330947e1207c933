// kora7 on the simulated board with its cabin camera, started by the board's
// own launcher (sim/board/run-board) in fresh namespaces.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/board_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

// The simulated camera run-board started: a child of kora7 (run-board became
// kora7) named sim_camera.
pid_t CameraOf(pid_t kora7) {
  std::ifstream children("/proc/" + std::to_string(kora7) + "/task/" + std::to_string(kora7) + "/children");
  pid_t child = 0;
  while (children >> child) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "sim_camera") return child;
  }
  return 0;
}

struct BoardCase {
  const char* camera;  // KORA7_CAMERA
  const char* size;
  const char* expected;   // a line kora7 prints
  const char* absent;     // a line it must not print
};

class BoardCameraTest : public ::testing::TestWithParam<BoardCase> {};

TEST_P(BoardCameraTest, DeviceCapturesFromTheBoardsCamera) {
  const BoardCase c = GetParam();
  TestRoot root;
  BoardProcess board(root);
  board.SetEnv("KORA7_CAMERA", c.camera);
  board.SetEnv("KORA7_CAMERA_SIZE", c.size);
  board.SetEnv("KORA7_CAMERA_STATS_EVERY", "1");
  ASSERT_TRUE(board.StartBoard());
  ASSERT_TRUE(board.WaitForOutputWhileItGrows("KORA VERSION")) << board.Output();
  EXPECT_NE(board.Output().find(c.expected), std::string::npos) << board.Output();
  EXPECT_EQ(board.Output().find(c.absent), std::string::npos) << board.Output();
  if (std::string(c.camera) == "1") {
    // Frames flow to the device: the camera counts what it served, a
    // second's worth at least.
    const std::regex counts(R"(served (\d+) dropped (\d+))");
    std::string log;
    long served = 0;
    WaitUntil([&] {
      log = root.ReadFile("/.board/camera.log");
      for (auto it = std::sregex_iterator(log.begin(), log.end(), counts); it != std::sregex_iterator(); ++it) {
        served = std::stol((*it)[1]);
      }
      return served >= 30;
    }, WaitBound(), std::chrono::milliseconds(200));
    EXPECT_NE(log.find("device connected"), std::string::npos) << log;
    EXPECT_GE(served, 30) << log;
    EXPECT_EQ(board.Output().find("ProcessFrame error"), std::string::npos);

    // The camera pulled: the capture thread ends, kora7 lives on.
    const pid_t camera = CameraOf(board.ProgramPid());
    ASSERT_GT(camera, 0);
    ASSERT_EQ(kill(camera, SIGKILL), 0);
    EXPECT_TRUE(board.WaitForOutput("ProcessFrame error !!!")) << board.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_FALSE(board.Wait(std::chrono::milliseconds(0)).has_value()) << "kora7 lives";
  board.Kill();
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, BoardCameraTest,
    ::testing::Values(BoardCase{"1", "1280x720", "need mirr 1 src w 1280 src h 720", "RCamera initial error"},
                      BoardCase{"1", "1920x1080", "set FHD Cameara 1920 1080", "RCamera initial error"},
                      BoardCase{"0", "1280x720", "KORA START", "need mirr"}),
    [](const auto& info) { return std::string(info.param.camera) == "0" ? std::string("none")
                                                                          : std::string("p") + info.param.size; });

}  // namespace
