// Text drawn into 720x480 NV12 pictures from a bitmap font.
//
// The font is a 32-bit ARGB BMP file holding the glyphs side by side, each
// `glyph_width` pixels wide, in the order of kGlyphSequence (digits, capital
// letters, space, '-', ':', '/', '.'). Each glyph is kept converted to the
// picture's colour space with its alpha, and blended into the picture where
// text is drawn. The font file is outside input: its header is checked
// against the file before a pixel is read.
#ifndef TERVIX_ZK_WATERMARK_H_
#define TERVIX_ZK_WATERMARK_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tervix {

// One glyph: `data` holds the luma plane (size bytes), the alpha plane
// (size bytes), then the chroma of every even row and column, Cb and Cr
// interleaved (size / 2 bytes for even sides).
struct tagWMCHARMAP {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t size = 0;  // width x height
  std::vector<uint8_t> data;

  uint8_t* luma() { return data.data(); }
  uint8_t* alpha() { return data.data() + size; }
  uint8_t* chroma() { return data.data() + 2 * static_cast<size_t>(size); }
  // Bytes of one chroma row (Cb, Cr pairs of the even columns).
  uint32_t chroma_stride() const { return (width + 1) / 2 * 2; }
};

class ZKWatermark {
 public:
  // The characters the font's glyphs stand for, in the file's order.
  static constexpr char kGlyphSequence[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ -:/.";
  static constexpr unsigned kSequenceLength = sizeof(kGlyphSequence) - 1;  // 41

  ZKWatermark();
  ~ZKWatermark();

  ZKWatermark(const ZKWatermark&) = delete;
  ZKWatermark& operator=(const ZKWatermark&) = delete;

  // Loads `count` glyphs (at most the sequence's 41) of `glyph_width`
  // pixels from the BMP file at `path` (a device path, under the root).
  // `param` is not read. A missing, malformed or truncated file loads
  // nothing and gives false (one line); glyphs loaded before stay.
  bool AddGlyphsToBMPFont(const char* path, unsigned param, unsigned count, unsigned glyph_width);
  // The same from the file's bytes (the font fuzzer's entry).
  bool AddGlyphsFromBMP(const uint8_t* file, size_t length, unsigned count, unsigned glyph_width);

  // Draws `text` into the 720x480 NV12 picture at `yuv` from (x, y), its
  // top left corner; characters without a glyph are skipped and take no
  // space. Everything outside the picture is left out. Returns 0.
  int DrawText(uint8_t* yuv, int x, int y, const char* text);
  // Blends one glyph at (x, y), clipped to the picture.
  void DrawYUV(uint8_t* yuv, int x, int y, tagWMCHARMAP* glyph);

  // Reads the whole file at `path` (a device path) into memory held by the
  // watermark until the next load; its size in `size`. Null ("error" line)
  // when it cannot be read.
  uint8_t* LoadYUVFrame(const char* path, int& size);

  const tagWMCHARMAP* Glyph(char code) const;
  size_t glyph_count() const { return mGlyphs.size(); }

 private:
  std::map<char, std::unique_ptr<tagWMCHARMAP>> mGlyphs;
  std::vector<uint8_t> mFrame;
};

// Converts one glyph's ARGB pixels (`rows` rows of `width` pixels, the
// next row `stride` bytes on (negative for a bottom-up file), bytes B, G, R,
// A) into `glyph`.
void ConvertArgbToI420(const uint8_t* argb, ptrdiff_t stride, uint32_t width, uint32_t rows, tagWMCHARMAP* glyph);

}  // namespace tervix

#endif  // TERVIX_ZK_WATERMARK_H_
