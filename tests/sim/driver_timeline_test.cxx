/*
 * Checks that a driver timeline parsed from a JSON array of intervals answers state and id queries
 * at given times, and that text it cannot read is refused with an error. Each interval's state
 * names become FrameMark bits, bits of overlapping intervals are ORed, and an interval covers its
 * start but not its end.
 */
#include "sim/camera/driver_timeline.h"

#include <gtest/gtest.h>

#include "sim/common/frame_mark.h"

namespace {

// Mask of one FrameMark state bit, e.g. Bit(2) is 4.
constexpr uint16_t Bit(int bit) { return static_cast<uint16_t>(1u << bit); }

TEST(DriverTimelineTest, OverlapsAreOredAndEdgesHalfOpen) {
  std::string error;
  const auto timeline = DriverTimeline::Parse(R"([
      {"from": 2, "to": 4, "state": ["eyes_closed"], "id": 1},
      {"from": 3, "to": 5.5, "state": ["phone", "low_score"]},
      {"from": 4.5, "to": 6, "state": [], "id": 7}])",
                                              &error);
  ASSERT_TRUE(timeline.has_value()) << error;
  // Worked through the intervals [2,4) id 1, [3,5.5) no id and [4.5,6) id 7: at 3.5 the first two
  // overlap and their bits OR, at 4 the first has ended and the second has no id so the id is 0,
  // at 5.5 the second has ended but the empty-state third still gives id 7.
  struct Case {
    double at;
    uint16_t state;
    uint8_t id;
  } cases[] = {
      {0, 0, 0},
      {1.999, 0, 0},
      {2, Bit(FrameMark::kEyesClosed), 1},
      {3.5, Bit(FrameMark::kEyesClosed) | Bit(FrameMark::kPhone) | Bit(FrameMark::kLowScore), 1},
      {4, Bit(FrameMark::kPhone) | Bit(FrameMark::kLowScore), 0},
      {5, Bit(FrameMark::kPhone) | Bit(FrameMark::kLowScore), 7},
      {5.5, 0, 7},
      {6, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeline->StateAt(c.at), c.state) << c.at;
    EXPECT_EQ(timeline->IdAt(c.at), c.id) << c.at;
  }
}

TEST(DriverTimelineTest, RefusesWhatItCannotMean) {
  // In order: no text, an object instead of an array, an unknown state name, state not a list,
  // from after to, a negative from, no from, an id over 255, a fractional id, an unknown key, and
  // an element that is no object.
  const char* bad[] = {
      "",
      "{}",
      R"([{"from": 1, "to": 2, "state": ["asleep"]}])",
      R"([{"from": 1, "to": 2, "state": "eyes_closed"}])",
      R"([{"from": 3, "to": 2}])",
      R"([{"from": -1, "to": 2}])",
      R"([{"to": 2}])",
      R"([{"from": 1, "to": 2, "id": 256}])",
      R"([{"from": 1, "to": 2, "id": 1.5}])",
      R"([{"from": 1, "to": 2, "speed": 60}])",
      R"([1])",
  };
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(DriverTimeline::Parse(text, &error).has_value()) << text;
    // Every refusal must also say why.
    EXPECT_FALSE(error.empty()) << text;
  }
  std::string error;
  // An empty array is a valid timeline with nothing in it.
  EXPECT_TRUE(DriverTimeline::Parse("[]", &error).has_value());
}

}  // namespace
