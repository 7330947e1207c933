#include "sim/executor/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

Lines Split(const std::vector<std::string>& chunks, size_t limit) {
  LineSplitter splitter(limit);
  Lines lines;
  for (const std::string& chunk : chunks) splitter.Feed(chunk.data(), chunk.size(), &lines);
  splitter.Finish(&lines);
  return lines;
}

TEST(LineSplitterTest, CutsAtLineEndsAndAtTheLimit) {
  const struct {
    std::vector<std::string> chunks;
    Lines lines;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a", "b\nc"}, {"ab", "c"}},                // across reads; a last line without its end
      {{"\n\n"}, {"", ""}},                        // empty lines count
      {{"abcd\n"}, {"abcd"}},                      // exactly the limit: no empty line after it
      {{"abcdefghij\n"}, {"abcd", "efgh", "ij"}},  // longer: in pieces
      {{"abcd", "\n", "e\n"}, {"abcd", "e"}},
      {{"abcd\n\n"}, {"abcd", ""}},
      {{std::string("a\0b\n", 4)}, {"ab"}},  // NUL bytes are left out
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.chunks, 4), c.lines) << c.chunks[0];
}

}  // namespace
