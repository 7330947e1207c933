/*
 * Draws pixels, 3x3 dots, lines and 3-pixel rectangle frames into NV12 images, and converts RGB
 * colours to YCbCr. Dots, lines and frames all end in PutPixel_420P, which clamps coordinates and
 * writes the luma byte plus the chroma pair found by PairOffset and PutChroma. The OSD variant
 * takes both planes separately and drops outside pixels. Lines and frames reject a null image with
 * a log line and -1.
 */
#include "main/kora/display/gx_draw.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "main/kora/base/device_debug.h"

namespace {

// Floor division by 256: the arithmetic shift of the conversion formula,
// also for negative values.
int Shift8(int value) { return value >= 0 ? value >> 8 : -((-value + 255) >> 8); }

// Saturates instead of wrapping, so out-of-range conversion results become 0 or 255.
unsigned char Clamp8(int value) { return static_cast<unsigned char>(std::min(255, std::max(0, value))); }

// Writes the pixel's own Cb/Cr pair: Cb at the even byte of the pair, Cr
// after it. `pair` is the pair's offset from the start of the CbCr plane.
void PutChroma(unsigned char* cbcr, size_t planeSize, size_t pair, unsigned char Cb, unsigned char Cr) {
  // The plane holds lumaSize / 2 bytes, and a pair whose Cr byte would reach its end is not
  // written.
  if (pair + 1 >= planeSize) return;
  cbcr[pair] = Cb;
  cbcr[pair + 1] = Cr;
}

// One chroma row serves two image rows, so x is rounded down to even: w = 720, x = 5, y = 3 gives
// 720 + 4 = 724, with Cb at 724 and Cr at 725.
size_t PairOffset(int w, int x, int y) {
  return static_cast<size_t>(y / 2) * static_cast<size_t>(w) + static_cast<size_t>(x & ~1);
}

void LogNullImage() { DeviceDebug::Print(DeviceDebug::White, "[Error] Draw date is null pointer.%s\n", ""); }

}  // namespace

void PutPixel_420P(unsigned char* image, int w, int h, int x, int y, unsigned char Y, unsigned char Cb,
                   unsigned char Cr) {
  if (image == nullptr || w <= 0 || h <= 0) return;
  // Clamping moves an outside pixel onto the nearest edge instead of dropping it, so shapes that
  // reach past the image pile up along its border.
  x = std::min(std::max(x, 0), w - 1);
  y = std::min(std::max(y, 0), h - 1);
  const size_t lumaSize = static_cast<size_t>(w) * static_cast<size_t>(h);
  image[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = Y;
  PutChroma(image + lumaSize, lumaSize / 2, PairOffset(w, x, y), Cb, Cr);
}

void PutPixel_gray(unsigned char* image, int w, int h, int x, int y, unsigned char Y) {
  if (image == nullptr || w <= 0 || h <= 0) return;
  x = std::min(std::max(x, 0), w - 1);
  y = std::min(std::max(y, 0), h - 1);
  image[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = Y;
}

void PutPixel_OSD_420P(int w, int h, int x, int y, unsigned char Y, unsigned char Cb, unsigned char Cr,
                       unsigned char* yPlane, unsigned char* cbcrPlane) {
  // An outside pixel is dropped here, unlike in PutPixel_420P, so text that runs off the image is
  // cut.
  if (yPlane == nullptr || cbcrPlane == nullptr || x < 0 || y < 0 || x >= w || y >= h) return;
  const size_t lumaSize = static_cast<size_t>(w) * static_cast<size_t>(h);
  yPlane[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = Y;
  PutChroma(cbcrPlane, lumaSize / 2, PairOffset(w, x, y), Cb, Cr);
}

void DrawDot(unsigned char* image, int w, int h, int x, int y, unsigned char Y, unsigned char Cb, unsigned char Cr) {
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) PutPixel_420P(image, w, h, x + dx, y + dy, Y, Cb, Cr);
  }
}

int DrawLine_420P(unsigned char* image, int w, int h, int x0, int y0, int x1, int y1, unsigned char Y,
                  unsigned char Cb, unsigned char Cr) {
  if (image == nullptr) {
    LogNullImage();
    return -1;
  }
  // Straight lines are walked from the smaller to the larger coordinate, excluding that
  // coordinate; equal ends draw nothing.
  if (x0 == x1) {
    for (int y = std::min(y0, y1); y < std::max(y0, y1); ++y) PutPixel_420P(image, w, h, x0, y, Y, Cb, Cr);
    return 0;
  }
  if (y0 == y1) {
    for (int x = std::min(x0, x1); x < std::max(x0, x1); ++x) PutPixel_420P(image, w, h, x, y0, Y, Cb, Cr);
    return 0;
  }
  const int dx = x1 - x0;
  const int dy = y1 - y0;
  // Other lines step along the longer axis, so no pixel gaps appear. The other coordinate is slope
  // times distance, truncated toward zero: (0, 0) to (2, 10) gives x = 0 for rows 0..4 and x = 1
  // for rows 5..9.
  if (std::abs(dx) < std::abs(dy)) {
    // Steep: one pixel per row, from the end with the smaller y.
    const int sx = dy > 0 ? x0 : x1;
    const int sy = dy > 0 ? y0 : y1;
    const float slope = static_cast<float>(dx) / static_cast<float>(dy);
    for (int y = sy; y < sy + std::abs(dy); ++y) {
      const int x = sx + static_cast<int>(static_cast<float>(y - sy) * slope);
      PutPixel_420P(image, w, h, x, y, Y, Cb, Cr);
    }
  } else {
    const int sx = dx > 0 ? x0 : x1;
    const int sy = dx > 0 ? y0 : y1;
    const float slope = static_cast<float>(dy) / static_cast<float>(dx);
    for (int x = sx; x < sx + std::abs(dx); ++x) {
      const int y = sy + static_cast<int>(static_cast<float>(x - sx) * slope);
      PutPixel_420P(image, w, h, x, y, Y, Cb, Cr);
    }
  }
  return 0;
}

int DrawRect_420P(unsigned char* image, int w, int h, int x0, int y0, int x1, int y1, unsigned char Y,
                  unsigned char Cb, unsigned char Cr) {
  if (image == nullptr) {
    LogNullImage();
    return -1;
  }
  // The passes shift each line by 0, 1 and 2 toward larger x and y, so the frame grows right and
  // down from the given corners.
  for (int i = 0; i < 3; ++i) {
    DrawLine_420P(image, w, h, x0, y0 + i, x1, y0 + i, Y, Cb, Cr);
    DrawLine_420P(image, w, h, x0, y1 + i, x1, y1 + i, Y, Cb, Cr);
    DrawLine_420P(image, w, h, x0 + i, y0, x0 + i, y1, Y, Cb, Cr);
    DrawLine_420P(image, w, h, x1 + i, y0, x1 + i, y1, Y, Cb, Cr);
  }
  return 0;
}

// Shift8 floors negative sums (-300 gives -2). White gives Y 235 and Cb = Cr = 128; black gives Y
// 16.
void ConvertRGB2YCbCr(int r, int g, int b, unsigned char* Y, unsigned char* Cb, unsigned char* Cr) {
  *Y = Clamp8(Shift8(66 * r + 129 * g + 25 * b + 128) + 16);
  *Cb = Clamp8(Shift8(-38 * r - 74 * g + 112 * b + 128) + 128);
  *Cr = Clamp8(Shift8(112 * r - 94 * g - 18 * b + 128) + 128);
}
