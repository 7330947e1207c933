// The drawing primitives on NV12 images, including exact-size buffers at the
// image's edges (AddressSanitizer reports any byte written outside).
#include "main/kora/display/gx_draw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// An NV12 image in a heap block of exactly its size, filled with 0.
class Nv12 {
 public:
  // Allocates exactly w*h*3/2 bytes, with luma first and then the interleaved chroma, and zeroes
  // them; for 32x24 that is 768 + 384 = 1152 bytes. An exact-size heap block lets AddressSanitizer
  // flag any write past the last chroma pair, and the zero fill lets Lit() tell drawn pixels
  // apart.
  Nv12(int w, int h) : w(w), h(h), size(static_cast<size_t>(w) * h * 3 / 2), bytes(new unsigned char[size]) {
    std::memset(bytes.get(), 0, size);
  }
  unsigned char* data() const { return bytes.get(); }
  unsigned char Y(int x, int y) const { return bytes[static_cast<size_t>(y) * w + x]; }
  // Each chroma row serves two luma rows (y / 2), and each Cb/Cr pair serves two columns, so x &
  // ~1 picks the pair's even column. For (3, 2) in an 8x4 image: 32 + 1*8 + 2 = 42 for Cb, and Cr
  // follows at 43.
  unsigned char Cb(int x, int y) const { return bytes[static_cast<size_t>(w) * h + (y / 2) * w + (x & ~1)]; }
  unsigned char Cr(int x, int y) const { return bytes[static_cast<size_t>(w) * h + (y / 2) * w + (x & ~1) + 1]; }
  // The pixels whose luma is not 0.
  std::set<std::pair<int, int>> Lit() const {
    std::set<std::pair<int, int>> lit;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (Y(x, y) != 0) lit.insert({x, y});
      }
    }
    return lit;
  }

  const int w;
  const int h;
  const size_t size;

 private:
  std::unique_ptr<unsigned char[]> bytes;
};

using Pixels = std::set<std::pair<int, int>>;

// Both ranges are inclusive: Span(0, 2, 0, 0) is the three pixels (0,0), (1,0) and (2,0).
Pixels Span(int x0, int x1, int y0, int y1) {
  Pixels pixels;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) pixels.insert({x, y});
  }
  return pixels;
}

Pixels Union(std::initializer_list<Pixels> parts) {
  Pixels all;
  for (const Pixels& part : parts) all.insert(part.begin(), part.end());
  return all;
}

struct PrimitiveCase {
  const char* name;
  // Gets the image, its width and its height, so each case can place pixels relative to the edges.
  std::function<void(unsigned char*, int, int)> draw;
  Pixels lit;
};

// The expectations pin down the drawing rules: a line leaves out its end point. The three-pixel
// rectangle frame from (10,10) to (20,20) lights rows 10..12 and 20..22 over columns 10..19 and
// columns 10..12 and 20..22 over rows 10..19, so the block at (20..22, 20..22) stays dark.
TEST(GxDraw, PrimitivesLightExactlyTheirPixels) {
  const std::vector<PrimitiveCase> cases = {
      {"line to its own start draws nothing",
       [](unsigned char* image, int w, int h) { DrawLine_420P(image, w, h, 5, 5, 5, 5, 200, 1, 2); },
       {}},
      {"horizontal line leaves out its end",
       [](unsigned char* image, int w, int h) { DrawLine_420P(image, w, h, 0, 0, 3, 0, 200, 1, 2); },
       Span(0, 2, 0, 0)},
      {"horizontal line drawn backwards",
       [](unsigned char* image, int w, int h) { DrawLine_420P(image, w, h, 3, 1, 0, 1, 200, 1, 2); },
       Span(0, 2, 1, 1)},
      {"vertical line leaves out its end",
       [](unsigned char* image, int w, int h) { DrawLine_420P(image, w, h, 4, 7, 4, 3, 200, 1, 2); },
       Span(4, 4, 3, 6)},
      {"shallow line: one pixel per column, truncated",
       [](unsigned char* image, int w, int h) { DrawLine_420P(image, w, h, 0, 0, 4, 2, 200, 1, 2); },
       {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {"steep line from the end with the smaller y",
       [](unsigned char* image, int w, int h) { DrawLine_420P(image, w, h, 2, 4, 0, 0, 200, 1, 2); },
       {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},
      {"rectangle frame three pixels thick",
       [](unsigned char* image, int w, int h) { DrawRect_420P(image, w, h, 10, 10, 20, 20, 200, 1, 2); },
       Union({Span(10, 19, 10, 12), Span(10, 19, 20, 22), Span(10, 12, 10, 19), Span(20, 22, 10, 19)})},
      {"pixel left of the image is clamped to column 0",
       [](unsigned char* image, int w, int h) { PutPixel_420P(image, w, h, -5, 3, 200, 1, 2); },
       {{0, 3}}},
      {"pixel below the image is clamped to the last row",
       [](unsigned char* image, int w, int h) { PutPixel_420P(image, w, h, 6, h + 3, 200, 1, 2); },
       {{6, 23}}},
      {"dot is a 3x3 block",
       [](unsigned char* image, int w, int h) { DrawDot(image, w, h, 8, 8, 200, 1, 2); },
       Span(7, 9, 7, 9)},
      {"grey pixel clamped to the corner",
       [](unsigned char* image, int w, int h) { PutPixel_gray(image, w, h, 99, -1, 200); },
       {{31, 0}}},
  };
  // Each case gets a fresh zeroed 32x24 image, which fixes the clamp targets: x -5 maps to column
  // 0, y h+3 to row 23, and x 99 to column 31.
  for (const PrimitiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Nv12 image(32, 24);
    c.draw(image.data(), image.w, image.h);
    EXPECT_EQ(image.Lit(), c.lit);
  }
}

// Each pixel colours its own Cb/Cr pair, also at an odd column.
TEST(GxDraw, PixelWritesItsOwnChromaPair) {
  Nv12 image(8, 4);
  PutPixel_420P(image.data(), 8, 4, 3, 2, 200, 11, 22);
  EXPECT_EQ(image.Y(3, 2), 200);
  EXPECT_EQ(image.Cb(3, 2), 11);
  EXPECT_EQ(image.Cr(3, 2), 22);
  // The neighbouring pair (columns 4 and 5) is untouched.
  EXPECT_EQ(image.Cb(4, 2), 0);
  EXPECT_EQ(image.Cr(4, 2), 0);
}

TEST(GxDraw, DrawingAtTheEdgesOfAnExactBufferStaysInside) {
  Nv12 image(720, 480);
  // For 720x480 the block holds 518400 bytes. Pixel (719, 479) puts its chroma at 345600 + 239*720
  // + 718 = 518398, which is size - 2, so Cr lands on the block's very last byte.
  PutPixel_420P(image.data(), 720, 480, 719, 479, 200, 11, 22);
  EXPECT_EQ(image.Y(719, 479), 200);
  EXPECT_EQ(image.data()[image.size - 2], 11);  // the last pair: Cb, then Cr
  EXPECT_EQ(image.data()[image.size - 1], 22);

  // Each of these three shapes reaches past the right and bottom edges, so their clamped pixels
  // pile onto column 719 and row 479 inside the exact buffer.
  DrawRect_420P(image.data(), 720, 480, 700, 460, 730, 490, 201, 1, 2);
  DrawDot(image.data(), 720, 480, 719, 479, 202, 1, 2);
  DrawLine_420P(image.data(), 720, 480, 650, 400, 800, 600, 203, 1, 2);
  for (int x = 700; x < 720; ++x) EXPECT_EQ(image.Y(x, 460), 201) << x;
  // What lies beyond the image is clamped onto its last column and row.
  EXPECT_NE(image.Y(719, 470), 0);
  EXPECT_NE(image.Y(710, 479), 0);
}

// The OSD writer takes separate luma and chroma planes. Unlike PutPixel_420P, it drops points
// outside the plane instead of clamping them, so none of these five points may touch luma.
TEST(GxDraw, OsdPixelsOutsideThePlanesAreDropped) {
  const int w = 16;
  const int h = 8;
  std::unique_ptr<unsigned char[]> luma(new unsigned char[w * h]());
  std::unique_ptr<unsigned char[]> chroma(new unsigned char[w * h / 2]());
  for (const auto& point : std::vector<std::pair<int, int>>{{-1, 0}, {w, 0}, {0, -1}, {0, h}, {w + 100, h + 100}}) {
    PutPixel_OSD_420P(w, h, point.first, point.second, 200, 1, 2, luma.get(), chroma.get());
  }
  for (int i = 0; i < w * h; ++i) EXPECT_EQ(luma[i], 0) << i;
  // The last pixel (15, 7) puts its chroma at (7 / 2)*16 + 14 = 62, which is the last pair of the
  // 64-byte chroma plane.
  PutPixel_OSD_420P(w, h, w - 1, h - 1, 200, 11, 22, luma.get(), chroma.get());
  EXPECT_EQ(luma[w * h - 1], 200);
  EXPECT_EQ(chroma[w * h / 2 - 2], 11);
  EXPECT_EQ(chroma[w * h / 2 - 1], 22);
}

TEST(GxDraw, NullImageIsRefusedAndLogged) {
  LogCapture log;
  EXPECT_EQ(DrawRect_420P(nullptr, 720, 480, 0, 0, 10, 10, 1, 2, 3), -1);
  EXPECT_EQ(DrawLine_420P(nullptr, 720, 480, 0, 0, 10, 10, 1, 2, 3), -1);
  // Each of the two refused calls logs the message once.
  EXPECT_EQ(log.Count("[Error] Draw date is null pointer."), 2);
}

TEST(GxDraw, ConvertsTheSixOverlayColours) {
  struct Colour {
    int r, g, b;
    int y, cb, cr;
  };
  // The expected values use the studio range: luma runs from 16 for black to 235 for white, and
  // greys carry chroma 128.
  const Colour colours[] = {
      {255, 255, 255, 235, 128, 128},  // white
      {0, 0, 0, 16, 128, 128},         // black
      {255, 0, 0, 82, 90, 240},        // red
      {0, 255, 0, 144, 54, 34},        // green
      {0, 0, 255, 41, 240, 110},       // blue
      {255, 255, 0, 210, 16, 146},     // yellow
  };
  for (const Colour& c : colours) {
    unsigned char y = 0;
    unsigned char cb = 0;
    unsigned char cr = 0;
    ConvertRGB2YCbCr(c.r, c.g, c.b, &y, &cb, &cr);
    EXPECT_EQ(y, c.y) << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(cb, c.cb) << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(cr, c.cr) << c.r << "," << c.g << "," << c.b;
  }
}

}  // namespace
