// The recorder's timings line: medians, 99th percentile and maxima of each
// kind, kinds without samples left out, the bound on kept samples.
#include "main/kora/record/record_timings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

struct TimingsCase {
  const char* name;
  std::vector<int> agesMs;
  std::vector<int> flushesMs;
  std::vector<int> takeOversMs;
  const char* text;
};

const TimingsCase kCases[] = {
    {"nothing", {}, {}, {}, ""},
    {"ages_only", {30, 10, 20}, {}, {}, "packets queued->written 3 median 20.0 ms p99 30.0 ms max 30.0 ms"},
    {"flushes_and_take_over",
     {},
     {5, 1, 9},
     {12},
     "card flushes 3 median 5.0 ms max 9.0 ms; take-overs 1 median 12.0 ms max 12.0 ms"},
    {"a_clock_set_back_counts_as_zero", {-4, 2}, {}, {}, "packets queued->written 2 median 2.0 ms p99 2.0 ms max 2.0 ms"},
};

class RecordTimingsTextTest : public testing::TestWithParam<TimingsCase> {};

TEST_P(RecordTimingsTextTest, TellsEachKindOnce) {
  const TimingsCase& c = GetParam();
  RecordTimings timings;
  for (int ms : c.agesMs) timings.AddPacketAge(milliseconds(ms));
  for (int ms : c.flushesMs) timings.AddFlush(milliseconds(ms));
  for (int ms : c.takeOversMs) timings.AddTakeOver(milliseconds(ms));
  EXPECT_EQ(timings.Text(), c.text);
  timings.Clear();
  EXPECT_EQ(timings.Text(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordTimingsTextTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TimingsCase>& info) { return info.param.name; });

TEST(RecordTimingsTest, OneHundredAgesGiveTheirMedianAndTopPercent) {
  RecordTimings timings;
  for (int ms = 100; ms >= 1; --ms) timings.AddPacketAge(milliseconds(ms));
  EXPECT_EQ(timings.Text(), "packets queued->written 100 median 51.0 ms p99 100.0 ms max 100.0 ms");
}

// A long file keeps at most kMaxSamples for the percentiles; every later
// sample still counts and can be the maximum.
TEST(RecordTimingsTest, SamplesPastTheBoundStillCountAndSetTheMaximum) {
  RecordTimings timings;
  for (size_t i = 0; i < RecordTimings::kMaxSamples; ++i) timings.AddPacketAge(milliseconds(1));
  timings.AddPacketAge(milliseconds(500));
  EXPECT_EQ(timings.Text(), "packets queued->written " + std::to_string(RecordTimings::kMaxSamples + 1) +
                                " median 1.0 ms p99 1.0 ms max 500.0 ms");
}

}  // namespace
