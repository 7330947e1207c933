/*
 * Builds glyphs from a 32-bit BMP font strip and blends them onto semi-planar YUV 4:2:0 frames.
 * AddGlyphsFromBMP checks the headers and cuts count glyphs of glyph_width columns from the strip.
 * ConvertArgbToI420 turns each ARGB glyph into luma, alpha and interleaved chroma, stored under
 * the character kGlyphSequence gives for its index. DrawText looks each character up, and DrawYUV
 * alpha-blends the glyph into the frame, clipped to kRawWidth by kRawHeight.
 */
#include "tervix/zk_watermark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "main/kora/base/byte_reader.h"
#include "main/kora/base/unique_fd.h"
#include "platform/path_root.h"
#include "tervix/zk_buf.h"
#include "tervix/zk_log.h"

namespace tervix {
namespace {

constexpr uint16_t kBmpType = 19778;  // "BM"
constexpr size_t kFileHeaderBytes = 14;
constexpr size_t kInfoHeaderBytes = 40;
// Fonts and loaded frames are small; anything larger is not one of ours.
constexpr off_t kMaxFileBytes = 16 << 20;

uint8_t Clamp(int value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

// Reads a whole regular file of at most kMaxFileBytes; false when it cannot.
bool ReadWholeFile(const char* devicePath, std::vector<uint8_t>* out) {
  UniqueFd fd(::open(PathRoot::Resolve(devicePath).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // Only a regular file is read, and the size check bounds the allocation.
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes) {
    return false;
  }
  out->assign(static_cast<size_t>(info.st_size), 0);
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t got = ::read(fd.get(), out->data() + done, out->size() - done);
    // An interrupted read is retried; reaching end of file before the stated size is a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Blends `glyph` over `picture` with alpha `a` of 256.
uint8_t Blend(uint8_t picture, uint8_t glyph, uint8_t a) {
  // Weights are out of 256: picture 100, glyph 200 and a 128 give (12800 + 25600) >> 8 = 150,
  // while a 255 still keeps 1/256 of the picture.
  return static_cast<uint8_t>((picture * (256 - a) + glyph * a) >> 8);
}

}  // namespace

ZKWatermark::ZKWatermark() = default;
ZKWatermark::~ZKWatermark() = default;

void ConvertArgbToI420(const uint8_t* argb, ptrdiff_t stride, uint32_t width, uint32_t rows, tagWMCHARMAP* glyph) {
  glyph->width = width;
  glyph->height = rows;
  glyph->size = width * rows;
  // There is one chroma row per two glyph rows, rounded up, so 5 rows need 3.
  const size_t chromaBytes = static_cast<size_t>((rows + 1) / 2) * glyph->chroma_stride();
  // Sized for luma and alpha of size bytes each, plus the chroma rows, all zero-filled.
  glyph->data.assign(2 * static_cast<size_t>(glyph->size) + chromaBytes, 0);
  for (uint32_t row = 0; row < rows; ++row) {
    const uint8_t* pixel = argb + stride * static_cast<ptrdiff_t>(row);
    for (uint32_t column = 0; column < width; ++column, pixel += 4) {
      const int b = pixel[0], g = pixel[1], r = pixel[2], a = pixel[3];
      const size_t at = static_cast<size_t>(row) * width + column;
      // Uses BT.601 studio range: white (255, 255, 255) gives ((56100 + 128) >> 8) + 16 = 235, and
      // black gives 16.
      glyph->luma()[at] = Clamp(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
      glyph->alpha()[at] = static_cast<uint8_t>(a);
      // Each even row and even column writes one U,V pair at that column, taken from the top-left
      // pixel of its 2x2 block.
      if (row % 2 == 0 && column % 2 == 0) {
        uint8_t* uv = glyph->chroma() + static_cast<size_t>(row / 2) * glyph->chroma_stride() + column;
        uv[0] = Clamp(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        uv[1] = Clamp(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
      }
    }
  }
}

bool ZKWatermark::AddGlyphsToBMPFont(const char* path, unsigned /*param*/, unsigned count, unsigned glyph_width) {
  std::vector<uint8_t> file;
  if (!ReadWholeFile(path, &file) || file.empty()) {
    ZK_ERROR("file empty: %s", path);
    return false;
  }
  if (!AddGlyphsFromBMP(file.data(), file.size(), count, glyph_width)) {
    ZK_ERROR("font not loaded: %s", path);
    return false;
  }
  return true;
}

bool ZKWatermark::AddGlyphsFromBMP(const uint8_t* file, size_t length, unsigned count, unsigned glyph_width) {
  ByteReader reader(file, length);
  const uint16_t type = reader.Le16();
  reader.Skip(8);  // file size, reserved
  const uint32_t dataOffset = reader.Le32();
  const uint32_t infoSize = reader.Le32();
  const int32_t width = static_cast<int32_t>(reader.Le32());
  const int32_t height = static_cast<int32_t>(reader.Le32());
  reader.Skip(2);  // planes
  const uint16_t bitsPerPixel = reader.Le16();
  if (!reader.ok() || type != kBmpType || infoSize < kInfoHeaderBytes) return false;
  // A negative height means the rows are stored top-down; the magnitudes give the strip's size.
  const int64_t columns = std::llabs(static_cast<int64_t>(width));
  const int64_t rows = std::llabs(static_cast<int64_t>(height));
  // The strip must be 32 bits per pixel and wide enough: 10 glyphs of 16 columns need at least 160
  // columns.
  if (bitsPerPixel != 32 || count == 0 || count > kSequenceLength || glyph_width == 0 || rows == 0 ||
      columns < static_cast<int64_t>(count) * glyph_width) {
    return false;
  }
  const uint64_t rowBytes = static_cast<uint64_t>(columns) * 4;
  const uint64_t pixelBytes = rowBytes * static_cast<uint64_t>(rows);
  // dataOffset is checked against length first, so length - dataOffset cannot wrap.
  if (dataOffset < kFileHeaderBytes + kInfoHeaderBytes || dataOffset > length || pixelBytes > length - dataOffset) {
    return false;
  }
  // A positive height stores the picture bottom-up: the glyphs' top row is
  // the file's last.
  const uint8_t* pixels = file + dataOffset;
  const uint8_t* top = height > 0 ? pixels + rowBytes * static_cast<uint64_t>(rows - 1) : pixels;
  // The stride is negative for bottom-up files, so stepping by it walks the glyph rows downward on
  // screen.
  const ptrdiff_t stride = height > 0 ? -static_cast<ptrdiff_t>(rowBytes) : static_cast<ptrdiff_t>(rowBytes);
  for (unsigned i = 0; i < count; ++i) {
    auto glyph = std::make_unique<tagWMCHARMAP>();
    // Glyph i starts i * glyph_width * 4 bytes into the top row: with width 16, glyph 2 starts at
    // byte 128.
    ConvertArgbToI420(top + static_cast<size_t>(i) * glyph_width * 4, stride, glyph_width,
                      static_cast<uint32_t>(rows), glyph.get());
    // A glyph already stored for that character is replaced.
    mGlyphs[kGlyphSequence[i]] = std::move(glyph);
  }
  return true;
}

const tagWMCHARMAP* ZKWatermark::Glyph(char code) const {
  const auto found = mGlyphs.find(code);
  return found == mGlyphs.end() ? nullptr : found->second.get();
}

int ZKWatermark::DrawText(uint8_t* yuv, int x, int y, const char* text) {
  if (yuv == nullptr || text == nullptr) return 0;
  // Stops once x reaches the frame width; characters without a glyph are skipped and do not
  // advance x.
  for (const char* c = text; *c != '\0' && x < kRawWidth; ++c) {
    const auto found = mGlyphs.find(*c);
    if (found == mGlyphs.end()) continue;
    DrawYUV(yuv, x, y, found->second.get());
    x += static_cast<int>(found->second->width);
  }
  return 0;
}

void ZKWatermark::DrawYUV(uint8_t* yuv, int x, int y, tagWMCHARMAP* glyph) {
  // The interleaved chroma plane follows the luma plane of kRawLumaBytes bytes.
  uint8_t* chromaPlane = yuv + kRawLumaBytes;
  for (uint32_t row = 0; row < glyph->height; ++row) {
    const int64_t pictureRow = static_cast<int64_t>(y) + row;
    // Rows and columns outside the frame are skipped, so a glyph may hang over any edge.
    if (pictureRow < 0) continue;
    if (pictureRow >= kRawHeight) break;
    for (uint32_t column = 0; column < glyph->width; ++column) {
      const int64_t pictureColumn = static_cast<int64_t>(x) + column;
      if (pictureColumn < 0) continue;
      if (pictureColumn >= kRawWidth) break;
      const size_t at = static_cast<size_t>(row) * glyph->width + column;
      const uint8_t a = glyph->alpha()[at];
      uint8_t& luma = yuv[pictureRow * kRawWidth + pictureColumn];
      luma = Blend(luma, glyph->luma()[at], a);
      if (row % 2 == 0 && column % 2 == 0) {
        const uint8_t* uv = glyph->chroma() + static_cast<size_t>(row / 2) * glyph->chroma_stride() + column;
        // Each chroma row covers two picture rows and each pair starts on an even column, hence
        // the halved row and the cleared low bit.
        uint8_t* picture = chromaPlane + (pictureRow / 2) * kRawWidth + (pictureColumn & ~int64_t{1});
        // Chroma uses the alpha of the same top-left glyph pixel.
        picture[0] = Blend(picture[0], uv[0], a);
        picture[1] = Blend(picture[1], uv[1], a);
      }
    }
  }
}

uint8_t* ZKWatermark::LoadYUVFrame(const char* path, int& size) {
  // The frame lives in mFrame, so the returned pointer stays valid until the next load or until
  // the watermark is destroyed.
  if (!ReadWholeFile(path, &mFrame) || mFrame.empty()) {
    ZK_ERROR("error");
    mFrame.clear();
    size = 0;
    return nullptr;
  }
  size = static_cast<int>(mFrame.size());
  return mFrame.data();
}

}  // namespace tervix
