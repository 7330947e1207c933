// Font files for the watermark's tests: a strip of `count` glyphs, each
// pixel's colour and alpha a known function of glyph, column and row, in
// the forms the reader accepts and the broken forms it must refuse.
#ifndef TESTS_TERVIX_BMP_FONT_FIXTURE_H_
#define TESTS_TERVIX_BMP_FONT_FIXTURE_H_

#include <cstdint>
#include <vector>

struct Argb {
  uint8_t r, g, b, a;
};

// The fixture's pixel of glyph `glyph` at (x, y), y from the top.
Argb FixturePixel(unsigned glyph, unsigned x, unsigned y);

struct BmpFontShape {
  unsigned count = 41;
  unsigned glyphWidth = 12;
  unsigned glyphHeight = 24;
  uint16_t bitsPerPixel = 32;
  bool topDown = false;  // negative height
  const char* type = "BM";
  int64_t extraWidth = 0;       // columns added to (or taken from) the strip
  int64_t dataOffsetDelta = 0;  // moves the header's data offset
  int64_t truncateBy = 0;       // bytes cut off the end
};

std::vector<uint8_t> MakeBmpFont(const BmpFontShape& shape = {});

#endif  // TESTS_TERVIX_BMP_FONT_FIXTURE_H_
