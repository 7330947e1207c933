/*
 * Tests the path helper, which returns the text after the last slash but keeps a lone "/", and the
 * map InitFuncmap fills, which must hold only kora7.
 */
#include "main/kora/program_entry.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgramEntryTest, LastPathComponent) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/", "/"},
      {"a", "a"},
      {"a/b", "b"},
      {"a/b/", ""},
      {"/kora7/bin/kora7", "kora7"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Streaming the input path names which case failed.
    EXPECT_STREQ(bb_get_last_path_component_nostrip(c.path), c.expected) << c.path;
  }
}

TEST(ProgramEntryTest, MapHoldsOnlyTheDevice) {
  InitFuncmap();
  ASSERT_EQ(func_map.size(), 1u);
  EXPECT_EQ(func_map.begin()->first, "kora7");
}

}  // namespace
