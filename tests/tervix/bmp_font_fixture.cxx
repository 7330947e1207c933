/*
 * Builds an in-memory BMP whose pixels come from FixturePixel, so a test can predict every decoded
 * glyph pixel. The shape's fields bend the header or data into the broken files the reader must
 * refuse.
 */
#include "tests/tervix/bmp_font_fixture.h"

#include <algorithm>

#include "main/kora/base/byte_writer.h"

Argb FixturePixel(unsigned glyph, unsigned x, unsigned y) {
  // Channels wrap modulo 256 through the uint8_t casts; glyph 2 at (1, 0) gives r=20, g=214, b=17,
  // a=55.
  return {static_cast<uint8_t>(10 + glyph * 5), static_cast<uint8_t>(220 - glyph * 3 + y),
          static_cast<uint8_t>(glyph * 7 + x * 3), static_cast<uint8_t>((glyph * 13 + x * 29 + y * 11) % 256)};
}

std::vector<uint8_t> MakeBmpFont(const BmpFontShape& shape) {
  const int64_t width = static_cast<int64_t>(shape.count) * shape.glyphWidth + shape.extraWidth;
  const int64_t height = shape.glyphHeight;
  const unsigned bytesPerPixel = shape.bitsPerPixel / 8;
  std::vector<uint8_t> pixels;
  for (int64_t fileRow = 0; fileRow < height; ++fileRow) {
    // Bottom-up files store the picture's last row first; top-down ones keep the picture's order.
    const unsigned row = static_cast<unsigned>(shape.topDown ? fileRow : height - 1 - fileRow);
    for (int64_t column = 0; column < width; ++column) {
      const unsigned glyph = static_cast<unsigned>(column / shape.glyphWidth);
      const Argb p = FixturePixel(glyph, static_cast<unsigned>(column % shape.glyphWidth), row);
      // Written B, G, R, A as BMP orders them; fewer bits per pixel keep only the leading bytes,
      // so 24 bits keep B, G, R.
      const uint8_t bytes[4] = {p.b, p.g, p.r, p.a};
      pixels.insert(pixels.end(), bytes, bytes + std::min(bytesPerPixel, 4u));
    }
  }
  // 54 is the 14-byte file header plus the 40-byte info header, where pixels normally begin.
  const uint32_t offset = static_cast<uint32_t>(54 + shape.dataOffsetDelta);
  std::vector<uint8_t> file(54 + pixels.size());
  ByteWriter header(file.data(), 54);
  header.U8(static_cast<uint8_t>(shape.type[0]));
  header.U8(static_cast<uint8_t>(shape.type[1]));
  header.Le32(static_cast<uint32_t>(54 + pixels.size()));
  header.Le32(0);
  header.Le32(offset);
  header.Le32(40);
  header.Le32(static_cast<uint32_t>(width));
  header.Le32(static_cast<uint32_t>(shape.topDown ? -height : height));
  header.Le16(1);
  header.Le16(shape.bitsPerPixel);
  header.Le32(0);
  header.Le32(static_cast<uint32_t>(pixels.size()));
  header.Le32(2835);
  header.Le32(2835);
  header.Le32(0);
  header.Le32(0);
  std::copy(pixels.begin(), pixels.end(), file.begin() + 54);
  // Truncation comes last, so it can cut into the header; a truncateBy beyond the size leaves an
  // empty file.
  file.resize(static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(file.size()) - shape.truncateBy)));
  return file;
}
