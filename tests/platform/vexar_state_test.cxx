/*
 * Tests VexarState's parse of the text state format, its lookups and its edits. Request lines hold
 * a number and up to kMaxWords words, "i2c" lines hold bus, address, register and value, and "#"
 * starts a comment. A line that fails to parse counts as absent, while the last good line for a
 * key wins. Parse keeps every line, so Format reproduces untouched lines as they were; SetWords
 * and SetRegister rewrite the last matching line, or append one, in eight-digit hex.
 */
#include "platform/vexar_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One expectation: the text, the request looked up, whether it should be found, and the words
// expected when it is.
struct ParseCase {
  const char* text;
  uint32_t request;
  bool found;
  std::vector<uint32_t> words;
};

TEST(VexarStateTest, RequestLines) {
  // The cases show that numbers may be hex in either case or decimal, that whitespace and trailing
  // comments are skipped, and that a lone bad line leaves the request absent while a bad later
  // line leaves an earlier good one in force.
  const ParseCase cases[] = {
      {"0x80044D08 0x13\n", 0x80044D08, true, {0x13}},
      {"0x80044d08 19", 0x80044D08, true, {19}},                       // no newline, decimal word
      {"  0x40084D0A 1 2   # LED pair\n", 0x40084D0A, true, {1, 2}},   // comment after the words
      {"0x80044D08 1\n0x80044D08 2\n", 0x80044D08, true, {2}},         // the last line counts
      {"0x80044D08 0x1FFFFFFFF\n", 0x80044D08, false, {}},             // word above 32 bits
      {"0x80044D08 -1\n", 0x80044D08, false, {}},                      // negative
      {"0x80044D08 12abc\n", 0x80044D08, false, {}},                   // junk after a number
      {"0x80044D08\n", 0x80044D08, false, {}},                         // no words
      {"# 0x80044D08 1\n", 0x80044D08, false, {}},                     // commented out
      {"0x80044D08 1\r\n", 0x80044D08, true, {1}},                     // CRLF
      {"0x80044D08 5\n0x80044D08 junk\n", 0x80044D08, true, {5}},     // a bad later line is ignored
  };
  for (const ParseCase& c : cases) {
    const VexarState state = VexarState::Parse(c.text);
    std::vector<uint32_t> words;
    EXPECT_EQ(state.Words(c.request, &words), c.found) << c.text;
    // Words are compared only when found, since a failed lookup makes no promise about the vector.
    if (c.found) {
      EXPECT_EQ(words, c.words) << c.text;
    }
  }
}

TEST(VexarStateTest, RegisterLines) {
  // An i2c line needs exactly four numbers; one short or one over and the whole line is dropped.
  const VexarState state = VexarState::Parse(
      "i2c 3 0x18 0x0F 0x33\n"
      "i2c 3 0x18 0x10\n"           // value missing: ignored
      "i2c 3 0x18 0x11 7 8\n"       // one word too many: ignored
      "i2c 2 0x1a 0x00 0xFF\n");
  uint32_t value = 0;
  EXPECT_TRUE(state.Register(3, 0x18, 0x0F, &value));
  EXPECT_EQ(value, 0x33u);
  EXPECT_TRUE(state.Register(2, 0x1A, 0, &value));
  EXPECT_EQ(value, 0xFFu);
  EXPECT_FALSE(state.Register(3, 0x18, 0x10, &value));
  EXPECT_FALSE(state.Register(3, 0x18, 0x11, &value));
  // Address and register match the first line but the bus does not, so the bus is part of the key.
  EXPECT_FALSE(state.Register(4, 0x18, 0x0F, &value));
}

TEST(VexarStateTest, ChangesKeepEveryOtherLine) {
  // "# header" and "not a line" carry no key yet must survive Format unchanged, and only the
  // second of the two 0x80044D08 lines is the one that counts.
  VexarState state = VexarState::Parse("# header\n0x80044D08 1\nnot a line\n0x80044D08 2\ni2c 3 1 2 3\n");
  state.SetWords(0x80044D08, {0x11});
  state.SetWords(0x40084D0A, {1, 2});
  state.SetRegister(3, 1, 2, 9);
  // Only the last 0x80044D08 line and the i2c line change in place, and the new request goes at
  // the end.
  EXPECT_EQ(state.Format(),
            "# header\n0x80044D08 1\nnot a line\n0x80044D08 0x00000011\ni2c 3 0x00000001 0x00000002 0x00000009\n"
            "0x40084D0A 0x00000001 0x00000002\n");
  // The formatted text parses back to the values just set.
  const VexarState again = VexarState::Parse(state.Format());
  std::vector<uint32_t> words;
  ASSERT_TRUE(again.Words(0x80044D08, &words));
  EXPECT_EQ(words, std::vector<uint32_t>{0x11});
  uint32_t value = 0;
  ASSERT_TRUE(again.Register(3, 1, 2, &value));
  EXPECT_EQ(value, 9u);
}

TEST(VexarStateTest, OverlongLineIsIgnored) {
  std::string line = "0x1";
  // The <= loop appends kMaxWords + 1 words, one too many, and the whole line is then ignored
  // rather than cut short.
  for (size_t i = 0; i <= VexarState::kMaxWords; ++i) line += " 1";
  std::vector<uint32_t> words;
  EXPECT_FALSE(VexarState::Parse(line).Words(1, &words));
  line = "0x1";
  // Exactly kMaxWords words is still accepted, and every one is kept.
  for (size_t i = 0; i < VexarState::kMaxWords; ++i) line += " 1";
  EXPECT_TRUE(VexarState::Parse(line).Words(1, &words));
  EXPECT_EQ(words.size(), VexarState::kMaxWords);
}

}  // namespace
