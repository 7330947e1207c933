/*
 * Checks that ZKWatermark loads a row of glyphs from a BMP font image, either a generated fixture
 * or the board's font file, and alpha-blends text made from them into a raw picture laid out as a
 * luma plane followed by interleaved U/V bytes at half resolution. ExpectGlyph builds the expected
 * pictures on its own: it converts each glyph pixel to YUV with integer formulas and blends it
 * with the same 8-bit weighting. A malformed font file must load nothing, and text placed partly
 * or wholly outside the picture must be cut at its edges.
 */
#include "tervix/zk_watermark.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"
#include "tests/tervix/bmp_font_fixture.h"
#include "tervix/zk_buf.h"

namespace tervix {
namespace {

constexpr size_t kFrameBytes = kRawFrameBytes;

// A grey picture whose chroma varies, so that chroma blending shows.
std::vector<uint8_t> GreyFrame() {
  // Luma is a flat 128 while chroma cycles from 60 to 156 with position, so a blend on any chroma
  // byte shows up.
  std::vector<uint8_t> frame(kFrameBytes, 128);
  for (size_t i = kRawLumaBytes; i < kFrameBytes; ++i) frame[i] = static_cast<uint8_t>(60 + i % 97);
  return frame;
}

// Weights the glyph by a out of 256: picture 128, glyph 235 and a 128 give (16384 + 30080) >> 8 =
// 181, and a 0 leaves the picture as it was.
uint8_t Blend(uint8_t picture, uint8_t glyph, uint8_t a) { return static_cast<uint8_t>((picture * (256 - a) + glyph * a) >> 8); }

int ClampByte(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// The picture expected after drawing the fixture's glyph `glyph` at (x, y).
void ExpectGlyph(std::vector<uint8_t>* expected, unsigned glyph, int x, int y) {
  // Glyph cells are 12 by 24. Every cell pixel touches one luma byte, but chroma is blended only
  // at an even row and column, one U/V pair for each 2x2 block.
  for (unsigned row = 0; row < 24; ++row) {
    for (unsigned column = 0; column < 12; ++column) {
      const Argb p = FixturePixel(glyph, column, row);
      const uint8_t luma = static_cast<uint8_t>(ClampByte(((66 * p.r + 129 * p.g + 25 * p.b + 128) >> 8) + 16));
      // There is no bounds check here, so callers pass only glyphs that lie fully inside the
      // picture.
      uint8_t& target = (*expected)[static_cast<size_t>(y + row) * kRawWidth + x + column];
      target = Blend(target, luma, p.a);
      if (row % 2 == 0 && column % 2 == 0) {
        const uint8_t u = static_cast<uint8_t>(ClampByte(((-38 * p.r - 74 * p.g + 112 * p.b + 128) >> 8) + 128));
        const uint8_t v = static_cast<uint8_t>(ClampByte(((112 * p.r - 94 * p.g - 18 * p.b + 128) >> 8) + 128));
        // A chroma row covers two luma rows and each pair starts at an even column: a glyph at x =
        // 101 writes its column-0 pair at columns 100 and 101.
        uint8_t* uv = expected->data() + kRawLumaBytes + static_cast<size_t>((y + row) / 2) * kRawWidth +
                      ((x + column) & ~1u);
        uv[0] = Blend(uv[0], u, p.a);
        uv[1] = Blend(uv[1], v, p.a);
      }
    }
  }
}

class ZkWatermarkTest : public ::testing::Test {
 protected:
  void Load(const BmpFontShape& shape = {}) {
    const std::vector<uint8_t> file = MakeBmpFont(shape);
    // Asks for 41 glyphs, each 12 pixels wide.
    ASSERT_TRUE(mark.AddGlyphsFromBMP(file.data(), file.size(), 41, 12));
  }
  ZKWatermark mark;
};

// Bottom-up and top-down row order in the BMP must give the same drawing. The second glyph starts
// 12 pixels right of the first, at 113.
TEST_F(ZkWatermarkTest, DrawsTheBlendOfEachGlyphIntoLumaAndChroma) {
  for (bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top-down file" : "bottom-up file");
    ZKWatermark font;
    BmpFontShape shape;
    shape.topDown = topDown;
    const std::vector<uint8_t> file = MakeBmpFont(shape);
    ASSERT_TRUE(font.AddGlyphsFromBMP(file.data(), file.size(), 41, 12));
    EXPECT_EQ(font.glyph_count(), 41u);

    std::vector<uint8_t> frame = GreyFrame();
    std::vector<uint8_t> expected = frame;
    EXPECT_EQ(font.DrawText(frame.data(), 101, 50, "A1"), 0);
    ExpectGlyph(&expected, 10, 101, 50);  // 'A' is the sequence's 11th
    ExpectGlyph(&expected, 1, 113, 50);
    EXPECT_TRUE(frame == expected);
  }
}

TEST_F(ZkWatermarkTest, CharactersWithoutGlyphTakeNoSpace) {
  Load();
  std::vector<uint8_t> withOthers = GreyFrame();
  std::vector<uint8_t> plain = GreyFrame();
  // The characters a, #, newline and b have no glyph, so they neither draw nor advance, and both
  // strings put 'A' at 40 and '.' at 52.
  mark.DrawText(withOthers.data(), 40, 40, "a#A\n.b");
  mark.DrawText(plain.data(), 40, 40, "A.");
  EXPECT_TRUE(withOthers == plain);
  EXPECT_TRUE(mark.Glyph('.') != nullptr && mark.Glyph('a') == nullptr);
}

TEST_F(ZkWatermarkTest, TextReachingPastThePictureIsCutAtItsEdges) {
  Load();
  // Exactly one picture on the heap: the address sanitizer sees any write
  // past its end.
  std::vector<uint8_t> frame = GreyFrame();
  // At 12 pixels each, 256 W's run 3072 pixels, far past the right edge.
  const std::string longText(256, 'W');
  mark.DrawText(frame.data(), 700, 470, "WWW");
  mark.DrawText(frame.data(), 0, 460, longText.c_str());
  // A negative origin cuts off the glyph's left columns and top rows.
  mark.DrawText(frame.data(), -30, -10, "88");
  mark.DrawText(frame.data(), 719, 479, "8");
  // The part inside the picture is drawn.
  std::vector<uint8_t> expected = GreyFrame();
  ExpectGlyph(&expected, 8, 100, 100);
  std::vector<uint8_t> inside = GreyFrame();
  mark.DrawText(inside.data(), 100, 100, "8");
  EXPECT_TRUE(inside == expected);
  // The pixel five columns into the first W drawn at (700, 470) was changed, so clipped text still
  // draws its visible part.
  EXPECT_NE(frame[470 * kRawWidth + 705], 128);
}

struct BrokenFont {
  const char* name;
  BmpFontShape shape;
};

// Each broken variant must be refused as a whole: no glyph is kept, and drawing with the empty
// font leaves the picture unchanged.
TEST_F(ZkWatermarkTest, MalformedFontFilesLoadNothing) {
  auto shape = [](auto change) {
    BmpFontShape s;
    change(s);
    return s;
  };
  // "header only" cuts 41 * 12 * 24 * 4 = 47232 bytes, the whole pixel area of 41 cells of 12 by
  // 24 at four bytes per pixel.
  const BrokenFont cases[] = {
      {"not BM", shape([](BmpFontShape& s) { s.type = "PM"; })},
      {"24 bits per pixel", shape([](BmpFontShape& s) { s.bitsPerPixel = 24; })},
      {"narrower than the glyphs", shape([](BmpFontShape& s) { s.extraWidth = -1; })},
      {"truncated pixel data", shape([](BmpFontShape& s) { s.truncateBy = 1; })},
      {"data offset past the end", shape([](BmpFontShape& s) { s.dataOffsetDelta = 1 << 20; })},
      {"data offset inside the header", shape([](BmpFontShape& s) { s.dataOffsetDelta = -20; })},
      {"header only", shape([](BmpFontShape& s) { s.truncateBy = 41 * 12 * 24 * 4; })},
  };
  for (const BrokenFont& c : cases) {
    SCOPED_TRACE(c.name);
    ZKWatermark font;
    const std::vector<uint8_t> file = MakeBmpFont(c.shape);
    EXPECT_FALSE(font.AddGlyphsFromBMP(file.data(), file.size(), 41, 12));
    EXPECT_EQ(font.glyph_count(), 0u);
    std::vector<uint8_t> frame = GreyFrame();
    font.DrawText(frame.data(), 10, 10, "ABC");
    EXPECT_TRUE(frame == GreyFrame());
  }
  // Three bytes: the BM mark with no room for a header.
  const uint8_t tiny[] = {'B', 'M', 0};
  EXPECT_FALSE(mark.AddGlyphsFromBMP(tiny, sizeof tiny, 41, 12));
  // More glyphs than the sequence names.
  const std::vector<uint8_t> file = MakeBmpFont(BmpFontShape{});
  EXPECT_FALSE(mark.AddGlyphsFromBMP(file.data(), file.size(), 42, 12));
}

TEST_F(ZkWatermarkTest, LoadsTheBoardFontAndDrawsWithIt) {
  TestRoot root;
  LogCapture log;
  EXPECT_TRUE(mark.AddGlyphsToBMPFont("/kora7/res/font/font_ascii.bmp", 48, 41, 12));
  ASSERT_EQ(mark.glyph_count(), 41u);
  EXPECT_EQ(mark.Glyph('A')->width, 12u);

  std::vector<uint8_t> frame(kFrameBytes, 128);
  mark.DrawText(frame.data(), 5, 315, "SPEED: 42");
  size_t changed = 0;
  // Every changed luma byte must lie at or below row 315 and at or right of column 5, where the
  // text starts. Chroma bytes are only counted.
  for (size_t i = 0; i < kFrameBytes; ++i) {
    if (frame[i] == 128) continue;
    ++changed;
    if (i < kRawLumaBytes) {
      EXPECT_GE(i / kRawWidth, 315u);
      EXPECT_GE(i % kRawWidth, 5u);
    }
  }
  EXPECT_GT(changed, 200u);

  // A missing file fails and logs "file empty", and the 41 glyphs already loaded are kept.
  EXPECT_FALSE(mark.AddGlyphsToBMPFont("/kora7/res/font/missing.bmp", 48, 41, 12));
  EXPECT_TRUE(log.Contains("file empty: /kora7/res/font/missing.bmp"));
  EXPECT_EQ(mark.glyph_count(), 41u);
}

// LoadYUVFrame returns the whole file and its size. For a missing file it returns nullptr, sets
// size to 0 and logs.
TEST_F(ZkWatermarkTest, LoadYuvFrameReadsTheWholeFile) {
  TestRoot root;
  LogCapture log;
  root.WriteFile("/tmp/frame.yuv", std::string(1000, '\x51'));
  int size = 0;
  const uint8_t* frame = mark.LoadYUVFrame("/tmp/frame.yuv", size);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(size, 1000);
  EXPECT_EQ(frame[999], 0x51);
  EXPECT_EQ(mark.LoadYUVFrame("/tmp/none.yuv", size), nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(log.Contains("LoadYUVFrame"));
}

}  // namespace
}  // namespace tervix
