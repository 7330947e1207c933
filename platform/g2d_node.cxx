/*
 * Serves the 2D engine's blit and stretch-blit requests in software on NV12 images. Ioctl takes
 * the node's mutex and hands the request to Blit or Stretch. Each checks the flag and rectangle
 * sizes, resolves both images through the IonRegistry into plane pointers, and checks both
 * rectangles against their images, failing with EINVAL before any byte is written. When source and
 * destination may share bytes, the source area is first staged into a private copy. Equal sizes
 * are copied row by row, mirrored on the flip flag; other sizes go through a libswscale context
 * cached in mScaler and are flipped in place afterwards.
 */
#include "platform/g2d_node.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Largest accepted side. It is checked on the unsigned rectangle sizes, because after the int
// casts a value such as 0x80000000 would look negative.
constexpr uint32_t kMaxSide = 8192;

using Image = G2dNode::Image;

// A rectangle of an image in whole pixels, x/y/w/h even (4:2:0 chroma).
struct Area {
  int x;
  int y;
  int w;
  int h;
};

// Accepts only even-sized NV12 images from 2x2 up to kMaxSide on each side. The Y plane (w x h
// bytes) and the CbCr plane (half that) must each lie inside a registered region, and both in the
// same one. Holding that region's shared pointer in `out` keeps it alive for the request. Example:
// 640x480 needs 307200 bytes at addr[0] and 153600 at addr[1].
bool Resolve(const g2d_image& image, Image* out) {
  if (image.format != G2D_FMT_PYUV420UVC) return false;
  if (image.w < 2 || image.h < 2 || image.w > kMaxSide || image.h > kMaxSide) return false;
  if (image.w % 2 != 0 || image.h % 2 != 0) return false;
  const size_t lumaSize = static_cast<size_t>(image.w) * image.h;
  size_t lumaOffset = 0;
  size_t chromaOffset = 0;
  auto luma = IonRegistry::Instance().Find(image.addr[0], lumaSize, &lumaOffset);
  auto chroma = IonRegistry::Instance().Find(image.addr[1], lumaSize / 2, &chromaOffset);
  if (luma == nullptr || luma != chroma) return false;
  out->region = luma;
  out->y = luma->data() + lumaOffset;
  out->uv = luma->data() + chromaOffset;
  out->width = static_cast<int>(image.w);
  out->height = static_cast<int>(image.h);
  return true;
}

// Requires an even position and size, at least 2x2, with the far edges inside the image. The sums
// are taken in 64 bits so that x + w cannot overflow int.
bool Inside(const Area& area, const Image& image) {
  return area.x >= 0 && area.y >= 0 && area.w >= 2 && area.h >= 2 && area.x % 2 == 0 && area.y % 2 == 0 &&
         area.w % 2 == 0 && area.h % 2 == 0 && static_cast<int64_t>(area.x) + area.w <= image.width &&
         static_cast<int64_t>(area.y) + area.h <= image.height;
}

// Only the horizontal-flip bit may be set; any other bit fails the request.
bool ValidFlag(int32_t flag) { return (flag & ~G2D_BLT_FLIP_HORIZONTAL) == 0; }

// Whether the byte ranges of two areas of images in one buffer can meet.
bool MayOverlap(const Image& a, const Image& b) {
  // Images in different regions never share bytes. Otherwise each plane of one image is tested
  // against both planes of the other, using the whole images' extents rather than the areas, so a
  // doubtful case leads to staging.
  if (a.region != b.region) return false;
  const uint8_t* aEnd = a.y + static_cast<size_t>(a.width) * a.height;
  const uint8_t* bEnd = b.y + static_cast<size_t>(b.width) * b.height;
  const uint8_t* aChromaEnd = a.uv + static_cast<size_t>(a.width) * a.height / 2;
  const uint8_t* bChromaEnd = b.uv + static_cast<size_t>(b.width) * b.height / 2;
  auto meet = [](const uint8_t* s1, const uint8_t* e1, const uint8_t* s2, const uint8_t* e2) {
    return s1 < e2 && s2 < e1;
  };
  return meet(a.y, aEnd, b.y, bEnd) || meet(a.uv, aChromaEnd, b.uv, bChromaEnd) || meet(a.y, aEnd, b.uv, bChromaEnd) ||
         meet(a.uv, aChromaEnd, b.y, bEnd);
}

// A private copy of an area, so that source and destination never share
// bytes during a request.
struct Staged {
  std::vector<uint8_t> bytes;
  Image image;
  Area area;
};

// Copies the area's Y rows and its h/2 CbCr rows into a packed buffer whose stride is the area's
// width. The copy is described as an image exactly the area's size, with the area at its origin.
// Example: a 64x32 area takes 2048 + 1024 bytes.
void Stage(const Image& source, const Area& area, Staged* staged) {
  const size_t luma = static_cast<size_t>(area.w) * area.h;
  staged->bytes.resize(luma + luma / 2);
  staged->image.y = staged->bytes.data();
  staged->image.uv = staged->bytes.data() + luma;
  staged->image.width = area.w;
  staged->image.height = area.h;
  for (int row = 0; row < area.h; ++row) {
    std::memcpy(staged->image.y + static_cast<size_t>(row) * area.w,
                source.y + static_cast<size_t>(area.y + row) * source.width + area.x, area.w);
  }
  // There are half as many CbCr rows, but each row of interleaved pairs spans the same byte width
  // as a Y row, so x stays a byte offset.
  for (int row = 0; row < area.h / 2; ++row) {
    std::memcpy(staged->image.uv + static_cast<size_t>(row) * area.w,
                source.uv + static_cast<size_t>(area.y / 2 + row) * source.width + area.x, area.w);
  }
  staged->area = {0, 0, area.w, area.h};
}

// Copies one row of `bytes` bytes; flipped, the row's units (1 byte of Y,
// 2 bytes of CbCr) come in reverse order. The driver camera's every frame
// is flipped whole: eight bytes at a time (reversed, and for CbCr each
// pair swapped back), the rest of the row unit by unit. Its rows lie in
// ION mappings, which the address sanitizer does not track (their bounds
// are checked against the registry's regions before any copy), or in a row
// buffer of the row's own size: its checks at every eight bytes only cost.
__attribute__((no_sanitize("address"))) void CopyRow(uint8_t* to, const uint8_t* from, int bytes, int unit, bool flip) {
  if (!flip) {
    std::memcpy(to, from, bytes);
    return;
  }
  int i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t word;
    // Takes the last eight bytes not yet copied, and the byte swap reverses them. Example: bytes 8
    // to 15 of a 16-byte row land reversed in bytes 0 to 7.
    std::memcpy(&word, from + bytes - 8 - i, sizeof(word));
    word = __builtin_bswap64(word);
    // For CbCr the swap also turned each pair into Cr,Cb; exchanging the bytes in every 16-bit
    // lane restores Cb then Cr. Pairs stay aligned because rows are even in length.
    if (unit == 2) word = ((word >> 8) & 0x00FF00FF00FF00FFull) | ((word & 0x00FF00FF00FF00FFull) << 8);
    std::memcpy(to + i, &word, sizeof(word));
  }
  if (unit == 1) {
    for (; i < bytes; ++i) to[i] = from[bytes - 1 - i];
  } else {
    // The tail of a CbCr row is copied in whole pairs, last pair first.
    for (; i + 1 < bytes; i += 2) {
      to[i] = from[bytes - 2 - i];
      to[i + 1] = from[bytes - 1 - i];
    }
  }
}

// Copies an area into an equal-sized area, mirrored left to right on flip.
void Copy(const Image& src, const Area& from, const Image& dst, const Area& to, bool flip) {
  // Copies the Y rows, then h/2 CbCr rows. Both planes use the image width as their stride and the
  // area's x as a byte offset.
  for (int row = 0; row < from.h; ++row) {
    CopyRow(dst.y + static_cast<size_t>(to.y + row) * dst.width + to.x,
            src.y + static_cast<size_t>(from.y + row) * src.width + from.x, from.w, 1, flip);
  }
  for (int row = 0; row < from.h / 2; ++row) {
    CopyRow(dst.uv + static_cast<size_t>(to.y / 2 + row) * dst.width + to.x,
            src.uv + static_cast<size_t>(from.y / 2 + row) * src.width + from.x, from.w, 2, flip);
  }
}

// Used after scaling. Each row is mirrored into a scratch row and copied back, because CopyRow
// reads from the end of its source while it writes the start of its destination, so it cannot work
// within one buffer.
void FlipInPlace(const Image& image, const Area& area) {
  std::vector<uint8_t> row(static_cast<size_t>(area.w));
  for (int r = 0; r < area.h; ++r) {
    uint8_t* line = image.y + static_cast<size_t>(area.y + r) * image.width + area.x;
    CopyRow(row.data(), line, area.w, 1, true);
    std::memcpy(line, row.data(), area.w);
  }
  for (int r = 0; r < area.h / 2; ++r) {
    uint8_t* line = image.uv + static_cast<size_t>(area.y / 2 + r) * image.width + area.x;
    CopyRow(row.data(), line, area.w, 2, true);
    std::memcpy(line, row.data(), area.w);
  }
}

}  // namespace

// sws_freeContext does nothing on a null context, so a node that never scaled needs no check.
G2dNode::~G2dNode() { sws_freeContext(mScaler); }

// The requested flags are ignored; the host file is opened read-only.
int G2dNode::Open(const std::string& hostPath, int /*flags*/) { return open(hostPath.c_str(), O_RDONLY | O_CLOEXEC); }

int G2dNode::Ioctl(unsigned long request, void* arg) {
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // The lock is held across the whole request, because mScaler is shared by every request on this
  // node.
  std::lock_guard<std::mutex> lock(mMutex);
  switch (request) {
    case G2D_CMD_BITBLT:
      return Blit(*static_cast<const g2d_blt*>(arg));
    case G2D_CMD_STRETCHBLT:
      return Stretch(*static_cast<const g2d_stretchblt*>(arg));
    default:
      errno = ENOTTY;
      return -1;
  }
}

int G2dNode::Blit(const g2d_blt& request) {
  Image src;
  Image dst;
  const Area from{request.src_rect.x, request.src_rect.y, static_cast<int>(request.src_rect.w),
                  static_cast<int>(request.src_rect.h)};
  // The destination rectangle takes the source's size; dst_x and dst_y only place it.
  const Area to{request.dst_x, request.dst_y, from.w, from.h};
  if (!ValidFlag(request.flag) || request.src_rect.w > kMaxSide || request.src_rect.h > kMaxSide ||
      !Resolve(request.src_image, &src) || !Resolve(request.dst_image, &dst) || !Inside(from, src) ||
      !Inside(to, dst)) {
    errno = EINVAL;
    return -1;
  }
  const bool flip = (request.flag & G2D_BLT_FLIP_HORIZONTAL) != 0;
  // Staging first means the rows already written never feed later reads of the same request.
  if (MayOverlap(src, dst)) {
    Staged staged;
    Stage(src, from, &staged);
    Copy(staged.image, staged.area, dst, to, flip);
  } else {
    Copy(src, from, dst, to, flip);
  }
  return 0;
}

int G2dNode::Stretch(const g2d_stretchblt& request) {
  Image src;
  Image dst;
  const Area from{request.src_rect.x, request.src_rect.y, static_cast<int>(request.src_rect.w),
                  static_cast<int>(request.src_rect.h)};
  const Area to{request.dst_rect.x, request.dst_rect.y, static_cast<int>(request.dst_rect.w),
                static_cast<int>(request.dst_rect.h)};
  if (!ValidFlag(request.flag) || request.src_rect.w > kMaxSide || request.src_rect.h > kMaxSide ||
      request.dst_rect.w > kMaxSide || request.dst_rect.h > kMaxSide || !Resolve(request.src_image, &src) ||
      !Resolve(request.dst_image, &dst) || !Inside(from, src) || !Inside(to, dst)) {
    errno = EINVAL;
    return -1;
  }
  const bool flip = (request.flag & G2D_BLT_FLIP_HORIZONTAL) != 0;

  // `staged` is declared outside the branch so that `source` may point into it until the copy or
  // scale returns.
  Staged staged;
  const Image* source = &src;
  Area area = from;
  if (MayOverlap(src, dst)) {
    Stage(src, from, &staged);
    source = &staged.image;
    area = staged.area;
  }
  // Equal sizes need no scaler and are copied directly, with the flip applied during the copy.
  if (from.w == to.w && from.h == to.h) {
    Copy(*source, area, dst, to, flip);
    return 0;
  }

  // Reuses mScaler when the sizes and formats match the previous request, and otherwise replaces
  // it. A null result leaves no context, and the request fails with ENOMEM.
  mScaler = sws_getCachedContext(mScaler, area.w, area.h, AV_PIX_FMT_NV12, to.w, to.h, AV_PIX_FMT_NV12, SWS_BILINEAR,
                                 nullptr, nullptr, nullptr);
  if (mScaler == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  // The plane pointers start at the rectangles' corners while the strides stay the full image
  // widths, so libswscale touches only the two rectangles.
  const uint8_t* srcPlanes[4] = {source->y + static_cast<size_t>(area.y) * source->width + area.x,
                                 source->uv + static_cast<size_t>(area.y / 2) * source->width + area.x, nullptr,
                                 nullptr};
  const int srcStrides[4] = {source->width, source->width, 0, 0};
  uint8_t* dstPlanes[4] = {dst.y + static_cast<size_t>(to.y) * dst.width + to.x,
                           dst.uv + static_cast<size_t>(to.y / 2) * dst.width + to.x, nullptr, nullptr};
  const int dstStrides[4] = {dst.width, dst.width, 0, 0};
  sws_scale(mScaler, srcPlanes, srcStrides, 0, area.h, dstPlanes, dstStrides);
  // The scaler is not asked to mirror, so the flip is applied afterwards to the destination
  // rectangle it wrote.
  if (flip) FlipInPlace(dst, to);
  return 0;
}
