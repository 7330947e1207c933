/*
 * Checks ParseDateToSet, which turns the forms accepted for setting the clock into seconds since
 * the epoch, taking the missing day or year from the given now, and refuses anything else.
 */
#include "sim/executor/date_tool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

TEST(DateToolTest, ReadsTheFormsThatDateSets) {
  // Local-time forms are read in UTC here, so the expected numbers do not depend on the host's
  // zone.
  setenv("TZ", "UTC0", 1);
  tzset();
  const time_t now = 1767225600;  // 2026-01-01 00:00:00
  // "12:00" is now plus 12 hours, 1767225600 + 43200 = 1767268800. "01011230" is January 1, 12:30
  // of now's year: + 45000 = 1767270600.
  const struct {
    const char* text;
    long long expected;  // -1: refused
  } cases[] = {
      {"2030-01-01", 1893456000},
      {"2030-01-01 12:30", 1893501000},
      {"2030-01-01 12:30:15", 1893501015},
      {"2030-01-01T12:30:15", 1893501015},
      {"2030.01.01-12:30:15", 1893501015},
      {"@1893456000", 1893456000},
      {"12:00", 1767268800},
      {"010112302030", 1893501000},  // MMDDhhmmCCYY
      {"0101123030.15", 1893501015},  // MMDDhhmmYY.ss
      {"01011230", 1767270600},       // this year
      {"2030-13-01", -1},
      {"tomorrow", -1},
      {"2030-01-01 12:30 junk", -1},
      {"1301123030", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseDateToSet(c.text, now);
    if (c.expected < 0) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(static_cast<long long>(*parsed), c.expected) << c.text;
    }
  }
}

}  // namespace
