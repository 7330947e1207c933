// EUC-KR text to Unicode codes, checked against the C library's iconv.
#include "main/kora/display/ksc5601.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// iconv's reading of every position: each pair on a line of its own, so a
// position iconv cannot convert leaves its line empty (-c).
std::vector<int> IconvTable() {
  std::string pattern = (fs::temp_directory_path() / "kora7-ksc.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  const std::string input = pattern + "/pairs";
  const std::string output = pattern + "/codes";
  {
    std::ofstream out(input, std::ios::binary);
    for (int lead = 0xA1; lead <= 0xFD; ++lead) {
      for (int trail = 0xA1; trail <= 0xFE; ++trail) out << static_cast<char>(lead) << static_cast<char>(trail) << '\n';
    }
  }
  const std::string command = "iconv -c -f EUC-KR -t UTF-32LE '" + input + "' > '" + output + "'";
  std::vector<int> table;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(output, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int> line;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      const int code = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]) << 16 | static_cast<unsigned char>(bytes[i + 3]) << 24;
      if (code == '\n') {
        table.push_back(line.size() == 1 ? line[0] : -1);
        line.clear();
      } else {
        line.push_back(code);
      }
    }
  }
  fs::remove_all(pattern);
  return table;
}

TEST(Ksc5601, TableAgreesWithIconv) {
  const std::vector<int> iconv = IconvTable();
  ASSERT_EQ(iconv.size(), static_cast<size_t>(ksc5601max));
  // Python's codec, which made the table, leaves two positions open that
  // glibc maps: the postal mark of KS X 1001:2002 and the Hangul filler.
  const std::map<int, int> known = {{(0xA2 - 0xA1) * 94 + (0xE8 - 0xA1), 0x327E},
                                    {(0xA4 - 0xA1) * 94 + (0xD4 - 0xA1), 0x3164}};
  int mapped = 0;
  for (int i = 0; i < ksc5601max; ++i) {
    const auto it = known.find(i);
    if (it != known.end()) {
      EXPECT_EQ(tabksc5601[i], -1);
      EXPECT_EQ(iconv[static_cast<size_t>(i)], it->second);
      continue;
    }
    EXPECT_EQ(tabksc5601[i], iconv[static_cast<size_t>(i)]) << "position " << i;
    mapped += tabksc5601[i] >= 0;
  }
  EXPECT_EQ(mapped, 8225);
}

TEST(Ksc5601, SingleCharacters) {
  EXPECT_EQ(convert_char_ksc5601_to_ucs2(0xA1, 0xA1), 0x3000);
  EXPECT_EQ(convert_char_ksc5601_to_ucs2(0xB0, 0xA1), 0xAC00);  // the first syllable
  EXPECT_EQ(convert_char_ksc5601_to_ucs2(0xC8, 0xFE), 0xD79D);  // the last syllable
  EXPECT_EQ(convert_char_ksc5601_to_ucs2(0xA2, 0xE8), 0);       // no character there
  // Outside the table's rows and columns: no character, not a neighbour.
  EXPECT_EQ(convert_char_ksc5601_to_ucs2(0xB0, 0xFF), 0);
  EXPECT_EQ(convert_char_ksc5601_to_ucs2(0xB1, 0x80), 0);
  EXPECT_EQ(convert_char_ksc5601_to_ucs2(0xFE, 0xA1), 0);
  EXPECT_EQ(convert_char_ksc5601_to_ucs2(0x80, 0xA1), 0);
}

std::vector<unsigned short> Convert(const std::vector<unsigned char>& bytes, int capacity = 16) {
  // An exact-size copy, so any read past `length` is reported.
  std::unique_ptr<unsigned char[]> source(new unsigned char[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), source.get());
  std::vector<unsigned short> codes(static_cast<size_t>(capacity), 0xFFFF);
  const int count = convertMultibyteToUnicodeString(source.get(), static_cast<int>(bytes.size()), codes.data(),
                                                    capacity);
  EXPECT_EQ(codes[static_cast<size_t>(count)], 0);
  codes.resize(static_cast<size_t>(count));
  return codes;
}

TEST(Ksc5601, Texts) {
  using Codes = std::vector<unsigned short>;
  EXPECT_EQ(Convert({'A', 'b', 0xB0, 0xA1, '1'}), (Codes{'A', 'b', 0xAC00, '1'}));
  EXPECT_EQ(Convert({0xA1, 0xA1}), (Codes{0x3000}));
  // An unmapped pair gives 0, which ends the text when it is drawn.
  const Codes unmapped = Convert({'A', 0xA2, 0xE8, 'B'});
  EXPECT_EQ(unmapped[0], 'A');
  EXPECT_EQ(unmapped[1], 0);
  // A lead byte before a byte below 0x80 gives that byte.
  EXPECT_EQ(Convert({0xB0, 'Z', 'q'}), (Codes{'Z', 'q'}));
  // A lead byte last in the input ends the text (nothing read past it).
  EXPECT_EQ(Convert({'A', 0xB0}), (Codes{'A'}));
  // A NUL byte ends the text, and so does the capacity.
  EXPECT_EQ(Convert({'A', 0, 'B'}), (Codes{'A'}));
  EXPECT_EQ(Convert({'A', 'B', 'C', 'D'}, 3), (Codes{'A', 'B'}));
  EXPECT_EQ(Convert({}, 1), (Codes{}));
}

}  // namespace
