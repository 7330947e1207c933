// The device manager's decisions that need no board: shock thresholds and
// the one-per-5-s rule, the camera watch of the Vidori configuration.
#include <gtest/gtest.h>

#include "main/kora/device/camera_watch.h"
#include "main/kora/device/shock_detector.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(ShockDetectorTest, ThresholdsBySensitivityAndChip) {
  struct Case {
    unsigned level;
    int chip;
    int threshold;
  };
  const Case cases[] = {{1, 1, 1050}, {3, 1, 750}, {5, 2, 450}, {1, 3, 800}, {3, 3, 600}, {5, 3, 350},
                        {0, 1, 70},   {6, 3, 70},  {3, 0, 70},  {3, 4, 70}};
  for (const Case& c : cases) EXPECT_EQ(ShockDetector::ThresholdFor(c.level, c.chip), c.threshold) << c.level << "/" << c.chip;
}

TEST(ShockDetectorTest, TheFirstSampleOnlyStartsAndShocksAreFiveSecondsApart) {
  FakeClock clock;
  ShockDetector detector(clock);
  detector.SetThreshold(100);
  EXPECT_FALSE(detector.OnSample(0, 0, 0));
  EXPECT_FALSE(detector.OnSample(500, 0, 0));  // within 5 s of the first sample
  clock.Advance(5s);
  EXPECT_FALSE(detector.OnSample(560, 60, 30));  // sqrt(60^2+60^2+30^2) = 90
  EXPECT_TRUE(detector.OnSample(500, 0, 100));   // 101.98
  clock.Advance(4s);
  EXPECT_FALSE(detector.OnSample(0, 0, 0));
  clock.Advance(1s);
  EXPECT_TRUE(detector.OnSample(1000, 0, 0));
}

TEST(CameraWatchTest, ThreeSecondsMissingThenThreePresentAskForAReboot) {
  CameraWatch watch;
  EXPECT_EQ(watch.Tick(false), CameraWatch::kNone);
  EXPECT_EQ(watch.Tick(true), CameraWatch::kNone);  // back: the count starts again
  EXPECT_EQ(watch.Tick(false), CameraWatch::kNone);
  EXPECT_EQ(watch.Tick(false), CameraWatch::kNone);
  EXPECT_EQ(watch.Tick(false), CameraWatch::kCameraError);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(watch.Tick(false), CameraWatch::kNone);  // reported once
  EXPECT_EQ(watch.Tick(true), CameraWatch::kNone);
  EXPECT_EQ(watch.Tick(false), CameraWatch::kNone);  // a gap starts the count again
  EXPECT_EQ(watch.Tick(true), CameraWatch::kNone);
  EXPECT_EQ(watch.Tick(true), CameraWatch::kNone);
  EXPECT_EQ(watch.Tick(true), CameraWatch::kReboot);
  EXPECT_FALSE(watch.IsMissing());
  EXPECT_EQ(watch.Tick(true), CameraWatch::kNone);
}

}  // namespace
