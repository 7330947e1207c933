/*
 * Checks DeviceString, a string type with Format, trimming, replacing, finding, tokenising, case
 * and comparison helpers, and direct buffer access. The cases pin down its edge behaviour: null
 * pointers passed as arguments, empty strings, embedded NUL characters, self-assignment and a
 * buffer written in place without a release.
 */
#include "main/kora/base/device_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace {

TEST(DeviceStringTest, FormatReplacesContent) {
  DeviceString text("something much longer than the result");
  text.Format("%d-%s", 7, "x");
  EXPECT_EQ(text, "7-x");
  EXPECT_EQ(text.GetLength(), 3);
  EXPECT_EQ(text.GetClassname(), "DeviceString");

  const std::string big(3000, 'q');
  text.Format("%s", big.c_str());  // grown to strlen(fmt) + 1024: cut, never overrun
  // "%s" is two characters, so the buffer holds 2 + 1024 bytes and the text keeps one less for the
  // terminator: 1025 of the 3000 characters.
  EXPECT_EQ(text.GetLength(), 2 + 1024 - 1);
}

TEST(DeviceStringTest, TrimReplaceFindTokenize) {
  DeviceString text("  a b  ");
  EXPECT_EQ(text.Trim(" "), "a b");
  DeviceString blanks("    ");
  // A string made only of trim characters becomes empty; a null set of characters leaves the
  // string unchanged.
  EXPECT_TRUE(blanks.Trim(" ").IsEmpty());
  DeviceString keep("  x ");
  EXPECT_EQ(keep.Trim(nullptr), "  x ");
  EXPECT_EQ(DeviceString("xxay").TrimLeft("x"), "ay");
  EXPECT_EQ(DeviceString("ayxx").TrimRight("x"), "ay");

  DeviceString aba("aba");
  // Replace returns the number of replacements and does not rescan inserted text: "aba" gives 2
  // and becomes "aabaa".
  EXPECT_EQ(aba.Replace("a", "aa"), 2);
  EXPECT_EQ(aba, "aabaa");
  DeviceString dots("a.b.c");
  EXPECT_EQ(dots.Replace('.', '/'), 2);
  EXPECT_EQ(dots, "a/b/c");

  // Find returns the first index at or after the start. It returns -1 when nothing matches or the
  // string is empty, and 0 for an empty pattern in a non-empty string.
  EXPECT_EQ(DeviceString("0001").Find("01", 0), 2);
  EXPECT_EQ(DeviceString("0001").Find('1', 0), 3);
  EXPECT_EQ(DeviceString("").Find("01", 0), -1);
  EXPECT_EQ(DeviceString("").Find('a', 0), -1);
  EXPECT_EQ(DeviceString("abc").Find("", 0), 0);
  EXPECT_EQ(DeviceString("abc").Find("z", 0), -1);

  // Empty tokens before, between or after delimiters are dropped; a null delimiter set returns the
  // whole string as one token.
  const auto tokens = DeviceString(",a,,b,").Tokenize(",");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0], "a");
  EXPECT_EQ(tokens[1], "b");
  EXPECT_TRUE(DeviceString("").Tokenize(",").empty());
  ASSERT_EQ(DeviceString("a,b").Tokenize(nullptr).size(), 1u);
}

TEST(DeviceStringTest, CaseAndComparison) {
  DeviceString mixed("AbC-1");
  EXPECT_EQ(DeviceString(mixed).ToLower(), "abc-1");
  EXPECT_EQ(DeviceString(mixed).ToUpper(), "ABC-1");
  EXPECT_EQ(mixed.CompareNoCase("aBc-1"), 0);
  EXPECT_LT(DeviceString("a").Compare("b"), 0);

  const DeviceString b("b");
  EXPECT_TRUE(b > "a");
  EXPECT_TRUE("a" < b);
  EXPECT_TRUE(b == "b");
  EXPECT_TRUE(b != "c");
  const char* null = nullptr;
  // A null pointer is neither equal nor unequal to any string, yet it orders below every string.
  EXPECT_FALSE(b == null);
  EXPECT_FALSE(b != null);
  EXPECT_TRUE(b > null);
  EXPECT_TRUE(b >= null);
  EXPECT_FALSE(b < null);
  EXPECT_FALSE(b <= null);
}

TEST(DeviceStringTest, AppendAssignAndConcatenate) {
  DeviceString text("ab");
  text += "cd";
  EXPECT_EQ(text.GetLength(), 4);
  // Appending a null pointer or a NUL character adds nothing, and assigning a null pointer empties
  // the string.
  text += static_cast<const char*>(nullptr);
  text += '\0';
  EXPECT_EQ(text, "abcd");
  text = static_cast<const char*>(nullptr);
  EXPECT_TRUE(text.IsEmpty());
  text = 'z';
  EXPECT_EQ(text, "z");
  const DeviceString& same = text;
  text = same;  // self-assignment changes nothing
  EXPECT_EQ(text, "z");

  EXPECT_EQ(DeviceString("a") + "b" + 'c', "abc");
  EXPECT_EQ('x' + DeviceString("y"), "xy");
  EXPECT_EQ("p" + DeviceString("q"), "pq");

  EXPECT_EQ(DeviceString("hello").Mid(1, 3), "ell");
  EXPECT_EQ(DeviceString("hello").Mid(3), "lo");
  EXPECT_EQ(DeviceString(3, 'k'), "kkk");
  EXPECT_EQ(DeviceString("abcdef", 2), "ab");
  // From position 2, three characters.
  EXPECT_EQ(DeviceString(std::string("abcdef"), 2, 3), "cde");
}

TEST(DeviceStringTest, CopyStopsAtFirstNul) {
  DeviceString withNul(std::string("ab\0cd", 5));
  // size counts all five bytes, but copying and stream output stop at the first NUL, giving length
  // 2 and "ab".
  EXPECT_EQ(withNul.size(), 5u);
  DeviceString copy(withNul);
  EXPECT_EQ(copy.GetLength(), 2);
  std::ostringstream out;
  out << withNul;
  EXPECT_EQ(out.str(), "ab");
}

TEST(DeviceStringTest, BufferWrittenInPlaceKeepsLengthConsistent) {
  DeviceString text;
  std::strcpy(text.GetBuffer(64), "abc");
  // No release: the length still follows what was written.
  EXPECT_EQ(text.GetLength(), 3);
  EXPECT_EQ(text, "abc");
  text += "d";
  EXPECT_EQ(text, "abcd");

  DeviceString other("0123456789");
  // ReleaseBuffer recomputes the length from the written text: 2, down from the former 10.
  std::strcpy(other.GetBuffer(-1), "xy");
  other.ReleaseBuffer();
  EXPECT_EQ(other.GetLength(), 2);
}

TEST(DeviceStringTest, StreamsReadOneWord) {
  std::istringstream in("first second");
  DeviceString word;
  in >> word;
  // Extraction stops at the first whitespace.
  EXPECT_EQ(word, "first");
}

}  // namespace
