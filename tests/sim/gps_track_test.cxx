// The simulated GPS module's track: changes in force from their time, the
// position moving with speed and course, refused texts.
#include "sim/gps/gps_track.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(GpsTrackTest, ChangesHoldFromTheirTimeAndThePositionMoves) {
  GpsState start;
  start.latitude = 37.0;
  start.longitude = 127.0;
  GpsTrack track(start);
  std::string error;
  ASSERT_TRUE(track.Parse(R"([{"at": 20, "fix": false}, {"at": 10, "speed": 36, "course": 0}])", &error)) << error;
  EXPECT_EQ(track.At(5).speedKmh, 0);
  EXPECT_EQ(track.At(5).latitude, 37.0);
  const GpsState moving = track.At(15);
  EXPECT_EQ(moving.speedKmh, 36);
  EXPECT_TRUE(moving.fix);
  // 5 s at 10 m/s northwards: 50 m, about 0.00045 degrees of latitude.
  EXPECT_NEAR(moving.latitude - 37.0, 50.0 / 6371000.0 * 180 / 3.14159265358979, 1e-7);
  EXPECT_EQ(moving.longitude, 127.0);
  EXPECT_FALSE(track.At(25).fix);
}

TEST(GpsTrackTest, BadTracksAreRefusedWithAReason) {
  const char* const texts[] = {"{}", "[1]", R"([{"speed": 3}])", R"([{"at": -1}])", R"([{"at": 1, "lat": 91}])",
                               R"([{"at": 1, "fix": "yes"}])", "not json"};
  for (const char* text : texts) {
    GpsTrack track{GpsState()};
    std::string error;
    EXPECT_FALSE(track.Parse(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

}  // namespace
