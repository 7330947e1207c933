/*
 * Wraps one descriptor of the 2D engine node. Open must succeed first: until it has, Mirror and
 * Scale return without doing anything. Each of them fills one driver record for an NV12 source and
 * an NV12 destination and passes it through call. call lets only the blit and stretch-blit
 * requests reach the driver. Neither Mirror nor Scale hands the driver's answer back to its
 * caller, so a failed request is only printed. The destructor closes any descriptor still at 0 or
 * above.
 */
#include "main/kora/device/g2d_scale.h"

#include <fcntl.h>

#include <cstdio>

#include "main/kora/base/device_debug.h"
#include "platform/device_nodes.h"
#include "platform/g2d_driver.h"

namespace {

constexpr char kNode[] = "/dev/g2d";
constexpr uint32_t kColour = 255;
constexpr uint32_t kAlpha = 255;

}  // namespace

G2dScale::~G2dScale() {
  if (mFd >= 0) DeviceNodes::Close(mFd);
}

bool G2dScale::Open() {
  mFd = DeviceNodes::Open(kNode, O_RDWR);
  if (mFd < 0) {
    DeviceDebug::Print(DeviceDebug::White, "Can't open G2D driver!!!\n");
    return false;
  }
  // Set only on success, so after a failed Open, Mirror and Scale do nothing.
  mOpened = true;
  return true;
}

bool G2dScale::Close() {
  if (!mOpened) return false;
  if (mFd < 1) return true;
  DeviceNodes::Close(mFd);
  mFd = -1;
  return true;
}

bool G2dScale::call(int request, void* arg) {
  if (request != G2D_CMD_BITBLT && request != G2D_CMD_STRETCHBLT) {
    std::printf("Falg Error fd %d\n", mFd);
    return false;
  }
  const int result = DeviceNodes::Ioctl(mFd, static_cast<unsigned long>(request), arg);
  if (result < 0) {
    std::printf("G2D Flag %d fail %d\n", request, result);
    return false;
  }
  return true;
}

void G2dScale::Mirror(unsigned src, unsigned dst, int sw, int sh, int dw, int dh) {
  if (!mOpened) return;
  // A plain blit has a destination origin but no destination rectangle, so the image is copied at
  // its source size.
  g2d_blt blit{};
  blit.flag = G2D_BLT_FLIP_HORIZONTAL;
  blit.src_image = G2dNv12Image(src, sw, sh);
  blit.src_rect = G2dWholeRect(sw, sh);
  blit.dst_image = G2dNv12Image(dst, dw, dh);
  blit.dst_x = 0;
  blit.dst_y = 0;
  blit.color = kColour;
  blit.alpha = kAlpha;
  call(G2D_CMD_BITBLT, &blit);
}

void G2dScale::Scale(unsigned src, unsigned dst, bool mirror, int sw, int sh, int dw, int dh) {
  if (!mOpened) return;
  g2d_stretchblt stretch{};
  stretch.flag = mirror ? G2D_BLT_FLIP_HORIZONTAL : G2D_BLT_NONE;
  stretch.src_image = G2dNv12Image(src, sw, sh);
  stretch.src_rect = G2dWholeRect(sw, sh);
  stretch.dst_image = G2dNv12Image(dst, dw, dh);
  stretch.dst_rect = G2dWholeRect(dw, dh);
  stretch.color = kColour;
  stretch.alpha = kAlpha;
  call(G2D_CMD_STRETCHBLT, &stretch);
}
