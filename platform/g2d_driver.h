// The 2D engine's requests (/dev/g2d) with the fields the device uses. On
// the box the driver's own header declares these records; the simulated
// board's engine (platform/g2d_node.h) serves them.
#ifndef PLATFORM_G2D_DRIVER_H_
#define PLATFORM_G2D_DRIVER_H_

#include <cstdint>

// Request numbers (passed to ioctl as they are).
enum g2d_cmd {
  G2D_CMD_BITBLT = 80,
  G2D_CMD_FILLRECT = 81,
  G2D_CMD_STRETCHBLT = 82,
};

// Image format: a Y plane followed by an interleaved CbCr plane at 4:2:0.
constexpr int G2D_FMT_PYUV420UVC = 24;

// Blit flags.
constexpr int G2D_BLT_NONE = 0x00;
constexpr int G2D_BLT_FLIP_HORIZONTAL = 0x20;

struct g2d_image {
  uint32_t addr[3];  // physical addresses: Y plane, CbCr plane, unused
  uint32_t w;
  uint32_t h;
  int32_t format;
  int32_t pixel_seq;
};

struct g2d_rect {
  int32_t x;
  int32_t y;
  uint32_t w;
  uint32_t h;
};

// Request 80: copies src_rect of the source to (dst_x, dst_y) of the
// destination, optionally flipped.
struct g2d_blt {
  int32_t flag;
  g2d_image src_image;
  g2d_rect src_rect;
  g2d_image dst_image;
  int32_t dst_x;
  int32_t dst_y;
  uint32_t color;
  uint32_t alpha;
};

// Request 82: scales src_rect of the source into dst_rect of the destination.
struct g2d_stretchblt {
  int32_t flag;
  g2d_image src_image;
  g2d_rect src_rect;
  g2d_image dst_image;
  g2d_rect dst_rect;
  uint32_t color;
  uint32_t alpha;
};

// The engine's description of a whole NV12 image whose Y plane is at
// physical address `y` (its CbCr plane follows at y + width x height).
inline g2d_image G2dNv12Image(uint32_t y, int width, int height) {
  g2d_image image{};
  image.addr[0] = y;
  image.addr[1] = y + static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
  image.addr[2] = 0;
  image.w = static_cast<uint32_t>(width);
  image.h = static_cast<uint32_t>(height);
  image.format = G2D_FMT_PYUV420UVC;
  return image;
}

// The rectangle covering a whole width x height image.
inline g2d_rect G2dWholeRect(int width, int height) {
  return {0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

#endif  // PLATFORM_G2D_DRIVER_H_
