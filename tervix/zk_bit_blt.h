// The media library's hold on the 2D engine ("/dev/g2d"): whole-picture
// NV12 copies between physically contiguous buffers, same size (blit) or
// scaled (stretch-blit). As on the box, the image arguments carry the
// buffers' physical addresses in pointer form; the engine never touches
// process memory.
#ifndef TERVIX_ZK_BIT_BLT_H_
#define TERVIX_ZK_BIT_BLT_H_

#include <cstdint>

#include "main/kora/base/unique_fd.h"

namespace tervix {

class ZKBitBlt {
 public:
  ZKBitBlt() = default;
  ~ZKBitBlt();

  ZKBitBlt(const ZKBitBlt&) = delete;
  ZKBitBlt& operator=(const ZKBitBlt&) = delete;

  // Opens the engine read-write; false ("error: fd" line) when it cannot.
  bool Open();
  void Close();
  bool opened() const { return mFd >= 0; }

  // Request 82: scales the w x h picture at src onto the whole dw x dh
  // picture at dst.
  bool BitScale(int w, int h, uint8_t* src, int dw, int dh, uint8_t* dst);
  // Request 80: copies the w x h picture at src to the top left of the
  // dw x dh picture at dst.
  bool Bitblt(int w, int h, uint8_t* src, int dw, int dh, uint8_t* dst);

 private:
  bool Request(unsigned long request, void* arg);

  int mFd = -1;
};

}  // namespace tervix

#endif  // TERVIX_ZK_BIT_BLT_H_
