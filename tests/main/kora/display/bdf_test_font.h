// Writes BDF fonts for tests: glyphs given by their rows in hexadecimal.
#ifndef TESTS_MAIN_KORA_DISPLAY_BDF_TEST_FONT_H_
#define TESTS_MAIN_KORA_DISPLAY_BDF_TEST_FONT_H_

#include <cstdio>
#include <string>
#include <vector>

struct TestGlyph {
  int code;
  int advance;
  int width, height, xoffset, yoffset;
  std::vector<std::string> rows;
};

inline std::string BdfText(const std::vector<TestGlyph>& glyphs) {
  std::string text = "STARTFONT 2.1\nFONT -test-generated\nSIZE 16 75 75\nCHARS " + std::to_string(glyphs.size()) + "\n";
  char line[128];
  for (const TestGlyph& g : glyphs) {
    std::snprintf(line, sizeof(line), "STARTCHAR U+%04X\nENCODING %d\nSWIDTH 500 0\nDWIDTH %d 0\nBBX %d %d %d %d\n",
                  g.code, g.code, g.advance, g.width, g.height, g.xoffset, g.yoffset);
    text += line;
    text += "BITMAP\n";
    for (const std::string& row : g.rows) text += row + "\n";
    text += "ENDCHAR\n";
  }
  return text + "ENDFONT\n";
}

// An 8x8 glyph whose rows spell out its code (two bytes, repeated).
inline TestGlyph CodeGlyph(int code) {
  char high[3];
  char low[3];
  std::snprintf(high, sizeof(high), "%02X", (code >> 8) & 0xFF);
  std::snprintf(low, sizeof(low), "%02X", code & 0xFF);
  return {code, 9, 8, 8, 0, 0, {high, low, high, low, high, low, "FF", "81"}};
}

#endif  // TESTS_MAIN_KORA_DISPLAY_BDF_TEST_FONT_H_
