// The clip overlay's font reader on arbitrary files: it loads glyphs only
// from a file whose header fits it, and drawing with whatever it loaded
// stays inside the picture.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tervix/zk_buf.h"
#include "tervix/zk_watermark.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the glyph width, the rest is the file.
  const unsigned glyphWidth = 1 + data[0] % 16;
  tervix::ZKWatermark mark;
  if (mark.AddGlyphsFromBMP(data + 1, size - 1, 41, glyphWidth)) {
    static std::vector<uint8_t> frame(tervix::kRawFrameBytes);
    mark.DrawText(frame.data(), 700, 470, "0AZ -:/.");
    mark.DrawText(frame.data(), 5, 315, "VER: 1.0 SN: 0123");
  }
  return 0;
}
