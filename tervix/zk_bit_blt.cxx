/*
 * Wraps one file descriptor on the 2D engine: Open and Close leave it either opened or -1 and may
 * be repeated. Each copy call checks sizes and addresses, fills a driver request for NV12 pictures
 * covering the whole source, and hands it to Request, which issues the ioctl. A copy on a closed
 * handle fails without reaching the driver.
 */
#include "tervix/zk_bit_blt.h"

#include <fcntl.h>

#include <cstdint>

#include "platform/device_nodes.h"
#include "platform/g2d_driver.h"
#include "tervix/zk_log.h"

namespace tervix {
namespace {

constexpr char kNode[] = "/dev/g2d";

// A physical address passed in pointer form; 0 when it cannot be one (the
// engine addresses 32 bits).
uint32_t Physical(const uint8_t* address) {
  // A null pointer and any address above 32 bits both map to 0, which the copy calls reject.
  const uintptr_t value = reinterpret_cast<uintptr_t>(address);
  return value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
}

bool ValidSize(int w, int h) { return w > 0 && h > 0; }

}  // namespace

ZKBitBlt::~ZKBitBlt() { Close(); }

bool ZKBitBlt::Open() {
  if (mFd >= 0) return true;
  mFd = DeviceNodes::Open(kNode, O_RDWR);
  if (mFd < 0) {
    ZK_ERROR("error: fd: %d", mFd);
    return false;
  }
  return true;
}

void ZKBitBlt::Close() {
  if (mFd >= 0) DeviceNodes::Close(mFd);
  mFd = -1;
}

bool ZKBitBlt::BitScale(int w, int h, uint8_t* src, int dw, int dh, uint8_t* dst) {
  if (!ValidSize(w, h) || !ValidSize(dw, dh) || Physical(src) == 0 || Physical(dst) == 0) return false;
  // Scaling example: a 720x480 picture at src onto 360x240 at dst fills all of dst at half size.
  g2d_stretchblt stretch{};
  stretch.flag = G2D_BLT_NONE;
  stretch.src_image = G2dNv12Image(Physical(src), w, h);
  stretch.src_rect = G2dWholeRect(w, h);
  stretch.dst_image = G2dNv12Image(Physical(dst), dw, dh);
  stretch.dst_rect = G2dWholeRect(dw, dh);
  stretch.color = 0xFF;
  stretch.alpha = 0xFF;
  return Request(G2D_CMD_STRETCHBLT, &stretch);
}

bool ZKBitBlt::Bitblt(int w, int h, uint8_t* src, int dw, int dh, uint8_t* dst) {
  if (!ValidSize(w, h) || !ValidSize(dw, dh) || Physical(src) == 0 || Physical(dst) == 0) return false;
  g2d_blt blit{};
  blit.flag = G2D_BLT_NONE;
  blit.src_image = G2dNv12Image(Physical(src), w, h);
  blit.src_rect = G2dWholeRect(w, h);
  blit.dst_image = G2dNv12Image(Physical(dst), dw, dh);
  blit.dst_x = 0;
  blit.dst_y = 0;
  blit.color = 0xFF;
  blit.alpha = 0xFF;
  return Request(G2D_CMD_BITBLT, &blit);
}

bool ZKBitBlt::Request(unsigned long request, void* arg) {
  // -1 stands for a closed handle so it shares the failure path and log line.
  const int result = mFd >= 0 ? DeviceNodes::Ioctl(mFd, request, arg) : -1;
  if (result < 0) {
    ZK_ERROR("fd: %d flip failed res: %d", mFd, result);
    return false;
  }
  return true;
}

}  // namespace tervix
