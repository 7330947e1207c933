// BDF fonts: reading glyphs on demand, the glyph cache, text output into
// images and the four font slots.
#include "main/kora/display/gx_font.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/main/kora/display/bdf_test_font.h"
#include "tests/support/log_capture.h"
#include "main/kora/display/ksc5601.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using Pixels = std::set<std::pair<int, int>>;

// Creates a unique directory through mkdtemp's XXXXXX pattern and removes the whole tree on
// destruction, ignoring errors, so each test's font files vanish with it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kora7-font.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // Returns the full path of the written file, ready for BdfFontSlot::Load.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string file = path + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  std::string path;
};

std::string Fixture() { return TestPaths::Source("tests/main/kora/display/fonts/fixture.bdf"); }

// The pixels a glyph given by hexadecimal rows lights with its lower-left
// box corner at the baseline position, as BDF defines it.
Pixels Expected(const std::vector<std::string>& rows, int width, int xoffset, int yoffset, int penX, int baseY) {
  Pixels pixels;
  const int height = static_cast<int>(rows.size());
  for (int r = 0; r < height; ++r) {
    // Rows are listed top-down and y grows downward, so the last row sits at baseY - yoffset. For
    // 'A' (8 rows, y offset 0, baseY 20) the rows span y 13..20, and a y offset of -2 moves the
    // bottom row two rows below the baseline.
    const int y = baseY - yoffset - (height - 1 - r);
    for (int c = 0; c < width; ++c) {
      // Each hex digit covers four columns with the high bit leftmost: column c reads digit c / 4
      // under mask 8 >> (c % 4), so row "18" lights columns 3 and 4.
      const int digit = std::stoi(rows[static_cast<size_t>(r)].substr(static_cast<size_t>(c / 4), 1), nullptr, 16);
      if (digit & (8 >> (c % 4))) pixels.insert({penX + xoffset + c, y});
    }
  }
  return pixels;
}

Pixels Drawn(BdfFontSlot& slot, const char* text, int x, int y) {
  Pixels pixels;
  // Collects pixels through the slot's callback, so glyph placement is checked without any image
  // buffer.
  slot.Draw(text, x, y, [&](int px, int py) { pixels.insert({px, py}); });
  return pixels;
}

TEST(GxFont, GlyphsLandOnTheBaselineAsTheFileDescribesThem) {
  BdfFontSlot slot("test", BdfFontSlot::Reporting::kQuiet);
  slot.Load(Fixture().c_str());

  EXPECT_EQ(Drawn(slot, "A", 10, 20), Expected({"18", "24", "42", "42", "7E", "42", "42", "00"}, 8, 0, 0, 10, 20));
  // Two rows hang below the baseline (y offset -2).
  EXPECT_EQ(Drawn(slot, "g", 10, 20),
            Expected({"00", "00", "3A", "44", "44", "44", "3C", "04", "44", "38"}, 8, 0, -2, 10, 20));
  // 40 pixels wide: five bytes a row, the fifth from the second number.
  const char hangul[] = {static_cast<char>(0xB0), static_cast<char>(0xA1), 0};  // U+AC00 in EUC-KR
  // A 40-pixel width needs ten hex digits a row. The x offset 1 and y offset -1 shift the box
  // right and down.
  EXPECT_EQ(Drawn(slot, hangul, 100, 50), Expected({"FF00FF00F0", "8000000001", "0123456789"}, 40, 1, -1, 100, 50));
  // The pen moves by each glyph's advance: 'A' (9) then 'g'.
  const Pixels both = Drawn(slot, "Ag", 0, 30);
  // 'A' advances 9, so 'g' is expected with its pen at x 9.
  Pixels expected = Expected({"18", "24", "42", "42", "7E", "42", "42", "00"}, 8, 0, 0, 0, 30);
  const Pixels g = Expected({"00", "00", "3A", "44", "44", "44", "3C", "04", "44", "38"}, 8, 0, -2, 9, 30);
  expected.insert(g.begin(), g.end());
  EXPECT_EQ(both, expected);
}

TEST(GxFont, FindsFirstAndLastCodesAndSkipsMissingOnes) {
  BdfFontSlot slot("test", BdfFontSlot::Reporting::kQuiet);
  slot.Load(Fixture().c_str());
  __bdfFont glyph;
  // Code 32 exists with zero width. A glyph that is found but empty differs from a missing one,
  // which returns false.
  ASSERT_TRUE(slot.Glyph(32, &glyph));
  EXPECT_EQ(glyph.width, 0);
  ASSERT_TRUE(slot.Glyph(0xD7A3, &glyph));
  EXPECT_EQ(glyph.width, 16);
  EXPECT_EQ(glyph.bitmap[0], 0x80);
  EXPECT_EQ(glyph.bitmap[3], 0xFE);
  EXPECT_FALSE(slot.Glyph(66, &glyph));
  EXPECT_FALSE(slot.Glyph(0xFFFF, &glyph));
  // A missing code is skipped without moving the pen.
  EXPECT_EQ(Drawn(slot, "BA", 10, 20), Drawn(slot, "A", 10, 20));
}

// The index has 256 entries. Entry 0 (encoding 0) and entry 255 (encoding 65535, offset equal to
// the file size) bound the search, and every entry in between must ascend and point exactly at a
// STARTCHAR record.
TEST(GxFont, IndexAscendsAndEndsAtTheFileSize) {
  TempDir dir;
  std::vector<TestGlyph> glyphs;
  for (int code = 0x100; code < 0x100 + 1200; ++code) glyphs.push_back(CodeGlyph(code));
  const std::string text = BdfText(glyphs);
  BdfFontSlot slot("test", BdfFontSlot::Reporting::kQuiet);
  slot.Load(dir.Write("big.bdf", text).c_str());
  EXPECT_EQ(slot.IndexEntry(0).encoding, 0u);
  EXPECT_EQ(slot.IndexEntry(255).encoding, 65535u);
  EXPECT_EQ(slot.IndexEntry(255).offset, text.size());
  for (int i = 1; i < 255; ++i) {
    EXPECT_LE(slot.IndexEntry(i - 1).encoding, slot.IndexEntry(i).encoding) << i;
    EXPECT_EQ(text.compare(slot.IndexEntry(i).offset, 9, "STARTCHAR"), 0) << i;
  }
}

TEST(GxFont, EveryCodeOfALargeFontIsFoundAndTheCacheKeepsTheMostUsed) {
  TempDir dir;
  std::vector<TestGlyph> glyphs;
  for (int code = 0x100; code < 0x100 + 1200; ++code) glyphs.push_back(CodeGlyph(code));
  BdfFontSlot slot("test", BdfFontSlot::Reporting::kQuiet);
  slot.Load(dir.Write("big.bdf", BdfText(glyphs)).c_str());

  __bdfFont glyph;
  // CodeGlyph stores the code's high and low bytes as the first two bitmap bytes, so each lookup
  // proves it read its own record.
  for (int code = 0x100; code < 0x100 + 1000; ++code) {
    ASSERT_TRUE(slot.Glyph(code, &glyph)) << code;
    EXPECT_EQ(glyph.bitmap[0], (code >> 8) & 0xFF);
    EXPECT_EQ(glyph.bitmap[1], code & 0xFF);
  }
  // After 1000 distinct lookups the cache holds 1000 glyphs. CachedCodes lists them with the most
  // used first, so back() is the least used.
  EXPECT_EQ(slot.CachedCount(), 1000);
  // Everything but the first glyph is used a second time: the first becomes
  // the least used.
  for (int code = 0x101; code < 0x100 + 1000; ++code) ASSERT_TRUE(slot.Glyph(code, &glyph));
  EXPECT_EQ(slot.CachedCodes().back(), 0x100);
  // The 1001st distinct glyph takes its place.
  ASSERT_TRUE(slot.Glyph(0x100 + 1000, &glyph));
  // The cache stays at 1000 entries and evicts the least used glyph, 0x100, to admit 0x100 + 1000.
  std::vector<int> cached = slot.CachedCodes();
  EXPECT_EQ(cached.size(), 1000u);
  EXPECT_EQ(std::count(cached.begin(), cached.end(), 0x100), 0);
  EXPECT_EQ(std::count(cached.begin(), cached.end(), 0x100 + 1000), 1);
  // The rest of the file is found as well (read past the cache).
  for (int code = 0x100 + 1001; code < 0x100 + 1200; ++code) ASSERT_TRUE(slot.Glyph(code, &glyph)) << code;
  // An evicted glyph is read from the file again, and codes outside 0x100..0x100+1199 are not
  // found.
  EXPECT_TRUE(slot.Glyph(0x100, &glyph));
  EXPECT_FALSE(slot.Glyph(0x100 + 1200, &glyph));
  EXPECT_FALSE(slot.Glyph(0xFF, &glyph));
}

TEST(GxFont, MoreUsedGlyphsMoveToTheFront) {
  TempDir dir;
  BdfFontSlot slot("test", BdfFontSlot::Reporting::kQuiet);
  slot.Load(dir.Write("small.bdf", BdfText({CodeGlyph(0x41), CodeGlyph(0x42), CodeGlyph(0x43)})).c_str());
  __bdfFont glyph;
  // Lookup counts: 0x41 once, 0x42 twice, 0x43 three times, which gives the order 0x43, 0x42,
  // 0x41. glyph ends as the last lookup, 0x43, with use 3.
  for (int code : {0x41, 0x42, 0x43, 0x43, 0x42, 0x43}) ASSERT_TRUE(slot.Glyph(code, &glyph));
  EXPECT_EQ(slot.CachedCodes(), (std::vector<int>{0x43, 0x42, 0x41}));
  EXPECT_EQ(glyph.use, 3);
}

TEST(GxFont, OversizedGlyphsAreSkippedWithoutReadingPastTheirRecord) {
  TempDir dir;
  // 72 pixels need 9 bytes a row and 8 x 200 rows need 1600 bytes. Both are refused, while the
  // glyphs before and after them in the file still load.
  std::vector<std::string> wide(3, "FFFFFFFFFFFFFFFFFF");  // 72 pixels: 9 bytes a row
  std::vector<std::string> tall(200, "FFFFFFFFFFFFFFFF");  // 8 x 200 = 1600 bytes
  const std::string path = dir.Write(
      "oversized.bdf", BdfText({CodeGlyph(0x41), {0x42, 80, 72, 3, 0, 0, wide}, {0x43, 70, 64, 200, 0, 0, tall},
                                CodeGlyph(0x44)}));
  BdfFontSlot slot("test", BdfFontSlot::Reporting::kQuiet);
  slot.Load(path.c_str());
  LogCapture log;
  __bdfFont glyph;
  EXPECT_FALSE(slot.Glyph(0x42, &glyph));
  EXPECT_FALSE(slot.Glyph(0x43, &glyph));
  EXPECT_FALSE(slot.Glyph(0x42, &glyph));
  // The second lookup of 0x42 does not log again.
  EXPECT_EQ(log.Count("is too large"), 2);  // once per glyph
  EXPECT_TRUE(slot.Glyph(0x41, &glyph));
  EXPECT_TRUE(slot.Glyph(0x44, &glyph));
  // Text with them draws the others.
  EXPECT_EQ(Drawn(slot, "ABCD", 0, 20).size(), Drawn(slot, "AD", 0, 20).size());
}

TEST(GxFont, MissingFileLeavesTheSlotWithoutGlyphs) {
  BdfFontSlot slot("test", BdfFontSlot::Reporting::kQuiet);
  slot.Load(Fixture().c_str());
  EXPECT_FALSE(Drawn(slot, "A", 10, 20).empty());
  // Loading a missing file drops the glyphs of the earlier load instead of keeping them.
  slot.Load("/nonexistent/font.bdf");
  EXPECT_TRUE(Drawn(slot, "A", 10, 20).empty());
}

TEST(GxFont, SettersReportAsTheirSlotsDo) {
  LogCapture log;
  gx_set_OSD_font("/nonexistent/txt.bdf");
  // The OSD slot logs this exact text for a missing file, while the DTC setter logs its name and
  // the path.
  EXPECT_TRUE(log.Contains("1111\r\n"));
  gx_set_DTC_font(Fixture().c_str());
  EXPECT_TRUE(log.Contains("[gx_set_DTC_font] : " + Fixture()));
  gx_set_DTC_font(nullptr);
}

// A text of 1100 bytes in read-only memory: drawn up to its cut, never
// written to.
TEST(GxFont, LongConstTextIsCutWithoutTouchingIt) {
  // 1100 bytes in a static const string: the drawing must cut the text without writing into it,
  // which the equality check below confirms.
  static const std::string kLong(1100, 'A');
  gx_set_font(Fixture().c_str());
  std::unique_ptr<unsigned char[]> image(new unsigned char[720 * 480 * 3 / 2]());
  gx_text_out(image.get(), 720, 480, 0, 20, kLong.c_str(), 235, 128, 128);
  gx_text_out_gray(image.get(), 720, 480, 0, 40, kLong.c_str(), 235);
  EXPECT_EQ(kLong, std::string(1100, 'A'));
  // 'A' with its pen at 0 and baseline 20: row 7 ("00") lies at y 20 and row 4 ("7E", whose column
  // 3 is set) at y 17.
  EXPECT_EQ(image[20 * 720 + 3], 0);  // 'A' row 7 ("00") on the baseline row
  EXPECT_NE(image[17 * 720 + 3], 0);  // 'A' row 4 ("7E") three rows above it
  gx_set_font(nullptr);
}

TEST(GxFont, TextPastTheEdgesStaysInsideAnExactBuffer) {
  gx_set_font(Fixture().c_str());
  std::unique_ptr<unsigned char[]> image(new unsigned char[720 * 480 * 3 / 2]());
  const char hangul[] = {static_cast<char>(0xB0), static_cast<char>(0xA1), 'A', 'g', 0};
  // The positions start left of, below, past and far outside the image. Every glyph pixel must
  // stay inside the 518400-byte block, and the clamped ones reach (719, 479).
  for (const auto& at : std::vector<std::pair<int, int>>{{-30, 2}, {700, 479}, {715, 490}, {-100, -100}, {2000, 2000}}) {
    gx_text_out(image.get(), 720, 480, at.first, at.second, hangul, 235, 128, 128);
    gx_text_out_gray(image.get(), 720, 480, at.first, at.second, hangul, 235);
  }
  EXPECT_NE(image[479 * 720 + 719], 0);
  gx_set_font(nullptr);
}

// Each thread draws its text 200 times into its own image through the shared font slot and cache.
// The result must match the single-threaded reference byte for byte.
TEST(GxFont, TwoThreadsDrawTheSamePixelsAsOne) {
  TempDir dir;
  std::vector<TestGlyph> glyphs;
  for (int code = 0x20; code < 0x7F; ++code) glyphs.push_back(CodeGlyph(code));
  gx_set_font(dir.Write("ascii.bdf", BdfText(glyphs)).c_str());
  const size_t size = 320 * 240 * 3 / 2;
  const char* texts[2] = {"Detect Mode 123 km/h", "YAW   [L: 30 R: 30 I: 0]"};
  std::vector<unsigned char> reference[2];
  for (int t = 0; t < 2; ++t) {
    reference[t].assign(size, 0);
    gx_text_out(reference[t].data(), 320, 240, 5 + t, 20 + 30 * t, texts[t], 235, 128, 128);
  }
  std::vector<unsigned char> drawn[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    drawn[t].assign(size, 0);
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < 200; ++i) {
        gx_text_out(drawn[t].data(), 320, 240, 5 + t, 20 + 30 * t, texts[t], 235, 128, 128);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(drawn[0], reference[0]);
  EXPECT_EQ(drawn[1], reference[1]);
  gx_set_font(nullptr);
}

TEST(GxFont, OsdOutputDropsPixelsOutsideItsPlanes) {
  gx_set_OSD_font(Fixture().c_str());
  const int w = 32;
  const int h = 16;
  std::unique_ptr<unsigned char[]> luma(new unsigned char[w * h]());
  std::unique_ptr<unsigned char[]> chroma(new unsigned char[w * h / 2]());
  // With baseline 20, the first 'A' spans rows 13..20 and columns 28..35. Only rows 13..15 and
  // column 31 fall inside the 32x16 planes, and the second 'A' starts at column 37, wholly
  // outside.
  gx_osd_out(w, h, 28, 20, "AAA", 235, 128, 128, luma.get(), chroma.get());
  // Only the part of the first 'A' inside columns 28..31 and rows up to 15.
  int lit = 0;
  for (int i = 0; i < w * h; ++i) lit += luma[i] != 0;
  EXPECT_GT(lit, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 28; ++x) EXPECT_EQ(luma[y * w + x], 0);
  }
  gx_set_OSD_font(nullptr);
}

TEST(GxFont, ReadFileLineCountsWhatItTakes) {
  TempDir dir;
  const std::string path = dir.Write("lines.txt", "AB\r\nC\n\nlast");
  FILE* file = std::fopen(path.c_str(), "r");
  ASSERT_NE(file, nullptr);
  char line[8];
  // The count includes the line end: "AB\r\n" returns 4 with both terminator bytes stripped, "C\n"
  // returns 2 and the empty line returns 1. A capacity of 3 takes "la" and leaves "st" for the
  // next call, and end of file returns 0.
  EXPECT_EQ(ReadFileLine(file, line, 8), 4);
  EXPECT_STREQ(line, "AB");
  EXPECT_EQ(ReadFileLine(file, line, 8), 2);
  EXPECT_STREQ(line, "C");
  EXPECT_EQ(ReadFileLine(file, line, 8), 1);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(ReadFileLine(file, line, 3), 2);
  EXPECT_STREQ(line, "la");
  EXPECT_EQ(ReadFileLine(file, line, 8), 2);
  EXPECT_STREQ(line, "st");
  EXPECT_EQ(ReadFileLine(file, line, 8), 0);
  std::fclose(file);
}

}  // namespace

namespace {

// The board's font (GNU Unifont, laid out by the board root): every
// character of the KS X 1001 table and the printable Latin letters are found
// in the 9 MB file through the index and the binary search.
TEST(GxFont, BoardFontHoldsEveryKoreanAndLatinCharacter) {
  TestRoot root;
  const std::string path = root.Path("/kora7/res/font/osd.bdf");
  // The font comes from the board root's layout. Without it the test stops here.
  ASSERT_TRUE(fs::exists(path)) << "layout-root made no fonts (xfonts-unifont, pcf2bdf)";
  BdfFontSlot slot("test", BdfFontSlot::Reporting::kQuiet);
  slot.Load(path.c_str());
  __bdfFont glyph;
  int missing = 0;
  for (int code = 0x20; code < 0x7F; ++code) missing += !slot.Glyph(code, &glyph);
  // Zero entries of the table are skipped. Each code that is not found is named separately, so one
  // run lists every gap.
  for (int i = 0; i < ksc5601max; ++i) {
    if (tabksc5601[i] > 0 && !slot.Glyph(tabksc5601[i], &glyph)) {
      ++missing;
      ADD_FAILURE() << "no glyph for U+" << std::hex << tabksc5601[i];
    }
  }
  EXPECT_EQ(missing, 0);
  // Hangul syllables in this font are 16 pixels wide and advance 16.
  ASSERT_TRUE(slot.Glyph(0xAC00, &glyph));
  EXPECT_EQ(glyph.width, 16);
  EXPECT_EQ(glyph.advance, 16);
}

}  // namespace
