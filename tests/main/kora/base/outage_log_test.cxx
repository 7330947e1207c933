// One line when a repeated failure begins, one with its count when it ends;
// with a quiet time, on a driven clock.
#include "main/kora/base/outage_log.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/fake_clock.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(OutageLogTest, TheFirstFailureIsToldAndTheFirstSuccessEndsIt) {
  OutageLog outage;
  EXPECT_EQ(outage.Ended(), 0u) << "no outage";
  EXPECT_TRUE(outage.Failed());
  EXPECT_FALSE(outage.Failed());
  EXPECT_FALSE(outage.Failed(3));
  EXPECT_TRUE(outage.InOutage());
  EXPECT_EQ(outage.Ended(), 5u);
  EXPECT_FALSE(outage.InOutage());
  EXPECT_EQ(outage.Ended(), 0u);
  EXPECT_TRUE(outage.Failed()) << "a new outage";
}

TEST(OutageLogTest, AFlickeringFailureIsOneOutageUntilItWasQuietLongEnough) {
  FakeClock clock;
  OutageLog outage(clock, seconds(10));
  int told = 0;
  // A failure every 300 ms with successes between, for a minute.
  for (int i = 0; i < 200; ++i) {
    if (outage.Failed()) ++told;
    clock.Advance(milliseconds(150));
    EXPECT_EQ(outage.Ended(), 0u) << "still flickering at " << i;
    clock.Advance(milliseconds(150));
  }
  EXPECT_EQ(told, 1);
  clock.Advance(milliseconds(9699));
  EXPECT_EQ(outage.Ended(), 0u) << "9.999 s after the last failure";
  clock.Advance(milliseconds(1));
  EXPECT_EQ(outage.Ended(), 200u) << "10 s after it";
  EXPECT_FALSE(outage.InOutage());
  EXPECT_TRUE(outage.Failed()) << "the next failure begins a new outage";
}

}  // namespace
