/*
 * CopyText and CopyField must truncate to the destination and always terminate it, also for a null
 * source or an unterminated source field.
 */
#include "main/kora/base/text_copy.h"

#include <gtest/gtest.h>

namespace {

TEST(TextCopyTest, AlwaysTerminates) {
  char field[8];
  std::memset(field, 'x', sizeof(field));
  // Eight bytes hold seven characters and the terminator, and the return counts only the
  // characters written.
  EXPECT_EQ(CopyText(field, "0123456789"), 7u);
  EXPECT_STREQ(field, "0123456");
  EXPECT_EQ(CopyText(field, nullptr), 0u);
  EXPECT_STREQ(field, "");
  EXPECT_EQ(CopyText(field, 0, "abc"), 0u);  // nothing written

  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  char out[16];
  EXPECT_EQ(CopyField(out, sizeof(out), unterminated, sizeof(unterminated)), 4u);
  EXPECT_STREQ(out, "abcd");
  EXPECT_EQ(CopyField(out, 3, unterminated, sizeof(unterminated)), 2u);
  EXPECT_STREQ(out, "ab");
}

}  // namespace
