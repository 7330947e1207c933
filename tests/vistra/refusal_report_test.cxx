// RefusalReport: connections refused at the cap are told once per burst,
// the first as it comes and the rest as a count, on a driven clock.
#include "vistra/refusal_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_clock.h"

namespace {

using std::chrono::milliseconds;

constexpr char kFirst[] = "more than 100 clients: connection closed";

struct Step {
  milliseconds after;  // since the step before
  bool refusal;        // a refusal, or a tick
  std::string said;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(RefusalReport, SaysTheFirstRefusalThenTheCountOncePerBurst) {
  const Case cases[] = {
      {"a lone refusal: its line, no count, and a later one is a new burst",
       {{milliseconds(0), true, kFirst},
        {milliseconds(1000), false, ""},
        {milliseconds(1000), false, ""},
        {milliseconds(5000), true, kFirst}}},
      {"a burst: the first line, then the rest once the burst is quiet for 2 s",
       {{milliseconds(0), true, kFirst},
        {milliseconds(10), true, ""},
        {milliseconds(10), true, ""},
        {milliseconds(10), true, ""},
        {milliseconds(970), false, ""},
        {milliseconds(1000), false, ""},
        {milliseconds(1000), false, "more than 100 clients: 3 more connections closed"},
        {milliseconds(1000), false, ""},
        {milliseconds(0), true, kFirst}}},
      {"one more: said in the singular",
       {{milliseconds(0), true, kFirst}, {milliseconds(10), true, ""},
        {milliseconds(2000), false, "more than 100 clients: 1 more connection closed"}}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    RefusalReport report(100, clock);
    for (size_t n = 0; n < c.steps.size(); ++n) {
      const Step& step = c.steps[n];
      clock.Advance(step.after);
      EXPECT_EQ(step.refusal ? report.Refused() : report.Tick(), step.said) << c.name << ", step " << n;
    }
  }
}

// A host that never stops: the count is said every 10 s while it goes on,
// and what is left once it stops; every refusal is counted once.
TEST(RefusalReport, ALongBurstIsCountedEveryTenSeconds) {
  FakeClock clock;
  RefusalReport report(100, clock);
  std::vector<std::string> said;
  auto keep = [&](const std::string& line) {
    if (!line.empty()) said.push_back(line);
  };
  // Ten refusals a second for 25 s, ticks every second.
  for (int tenth = 0; tenth < 250; ++tenth) {
    keep(report.Refused());
    clock.Advance(milliseconds(100));
    if (tenth % 10 == 9) keep(report.Tick());
  }
  for (int second = 0; second < 3; ++second) {
    clock.Advance(milliseconds(1000));
    keep(report.Tick());
  }
  const std::vector<std::string> expected = {
      kFirst,
      "more than 100 clients: 99 more connections closed",   // at 10 s
      "more than 100 clients: 100 more connections closed",  // at 20 s
      "more than 100 clients: 50 more connections closed",   // the burst's end
  };
  EXPECT_EQ(said, expected);
}

}  // namespace
