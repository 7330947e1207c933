// SubstreamSwitch: kora7's sub-stream goes on with the first video source
// and off with the last, however the sources of an ending media and a new
// one overlap.
#include "vistra/substream_switch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SubstreamSwitch, OnWithTheFirstSourceOffWithTheLast) {
  std::vector<std::string> sent;
  SubstreamSwitch stream([&](const char* action) { sent.push_back(action); });
  struct Step {
    bool made;
    std::vector<std::string> sent;
  };
  // A viewer's media; the next viewer's media made while the first is still
  // ending; the first one's end; the second one's end; an end too many.
  const Step steps[] = {
      {true, {"action_play1"}},
      {true, {"action_play1"}},
      {false, {"action_play1"}},
      {false, {"action_play1", "action_stop1"}},
      {false, {"action_play1", "action_stop1"}},
      {true, {"action_play1", "action_stop1", "action_play1"}},
  };
  for (const Step& step : steps) {
    if (step.made) {
      stream.SourceMade();
    } else {
      stream.SourceEnded();
    }
    EXPECT_EQ(sent, step.sent);
  }
  EXPECT_EQ(stream.sources(), 1);
}

}  // namespace
