/*
 * Builds the still part of the test picture into mBase once for each size. Each Render copies
 * mBase out and then paints a vertical bar whose position moves with a frame counter. Resize
 * rebuilds mBase but keeps the counter, so the bar carries on from its step count at the new
 * width.
 */
#include "sim/camera/pattern_source.h"

#include <cstring>

PatternSource::PatternSource(int width, int height) : mWidth(width), mHeight(height) { Build(); }

bool PatternSource::Resize(int width, int height) {
  mWidth = width;
  mHeight = height;
  Build();
  return true;
}

void PatternSource::Build() {
  const size_t plane = static_cast<size_t>(mWidth) * mHeight;
  mBase.assign(plane + plane / 2, 0);
  for (int y = 0; y < mHeight; ++y) {
    uint8_t* row = mBase.data() + static_cast<size_t>(y) * mWidth;
    // Luma rises from 32 at the left edge to just under 192 at the right; at 1280 wide, x = 640
    // gives 32 + 80 = 112.
    for (int x = 0; x < mWidth; ++x) row[x] = static_cast<uint8_t>(32 + x * 160 / mWidth);
  }
  // A bright block in the upper left quarter.
  for (int y = mHeight / 4; y < mHeight / 2; ++y) {
    std::memset(mBase.data() + static_cast<size_t>(y) * mWidth + mWidth / 8, 220, static_cast<size_t>(mWidth) / 8);
  }
  uint8_t* chroma = mBase.data() + plane;
  for (int y = 0; y < mHeight / 2; ++y) {
    uint8_t* row = chroma + static_cast<size_t>(y) * mWidth;
    for (int x = 0; x < mWidth; x += 2) {
      // Cb rises down the picture and Cr falls across it, each by up to 40, giving a colour
      // gradient under the luma ramp.
      row[x] = static_cast<uint8_t>(108 + y * 40 / (mHeight / 2));  // Cb
      row[x + 1] = static_cast<uint8_t>(148 - x * 40 / mWidth);     // Cr
    }
  }
}

bool PatternSource::Render(uint8_t* image) {
  std::memcpy(image, mBase.data(), mBase.size());
  // The moving bar: 1/32 of the width, one step of 1/128 per frame.
  const int barWidth = mWidth / 32;
  // At 1280 wide the bar is 40 pixels and moves 10 pixels per frame. The left edge wraps modulo
  // 1240, so the bar always stays inside the row.
  const int left = static_cast<int>((mFrame++ * static_cast<unsigned long>(mWidth / 128)) %
                                    static_cast<unsigned long>(mWidth - barWidth));
  for (int y = 0; y < mHeight; ++y) {
    std::memset(image + static_cast<size_t>(y) * mWidth + left, 200, static_cast<size_t>(barWidth));
  }
  return true;
}
