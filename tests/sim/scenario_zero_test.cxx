// The scenario clock's zero as the C++ peers read it from the camera's log
// (the same line sim/board/scenario_clock.py reads for the Python players).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "sim/common/peer_main.h"
#include "tests/support/test_root.h"

namespace {

TEST(ScenarioZeroTest, TheCamerasAnnouncementGivesTheZero) {
  TestRoot root;
  const std::string log = root.Path("/.board/camera.log");
  const struct {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"", std::nullopt},
      {"sim camera: serving /dev/video0 at 30 fps from pattern\n", std::nullopt},
      {"sim camera: serving /dev/video0\nsim camera: timeline zero (first frame) at monotonic 1234.500000 s\n",
       1234.5},
      // The first announcement counts; a line cut short does not.
      {"sim camera: timeline zero (first frame) at monotonic 12.25 s\n"
       "sim camera: timeline zero (first frame) at monotonic 99 s\n",
       12.25},
      {"sim camera: timeline zero (first frame) at monotonic 12.2", std::nullopt},
      {"sim camera: timeline zero (first frame) at monotonic -5 s\n", std::nullopt},
      {"sim camera: timeline zero (first frame) at monotonic x s\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    root.WriteFile("/.board/camera.log", c.text);
    const auto zero = peer_main::ScenarioZeroFromLog(log);
    ASSERT_EQ(zero.has_value(), c.seconds.has_value());
    if (zero) {
      EXPECT_DOUBLE_EQ(std::chrono::duration<double>(zero->time_since_epoch()).count(), *c.seconds);
    }
  }
  EXPECT_FALSE(peer_main::ScenarioZeroFromLog(root.Path("/.board/no-such.log")).has_value());
}

}  // namespace
