// One raw buffer handed to the media library: a 720x480 NV12 picture
// (type 0) or an encoded audio frame (type 1).
#ifndef TERVIX_ZK_BUF_H_
#define TERVIX_ZK_BUF_H_

#include <sys/time.h>

#include <cstdint>

struct __ZkBuf {
  uint32_t type = 0;      // 0 video, 1 audio
  uint8_t* data = nullptr;  // process address
  uint32_t phys = 0;      // physical address (video) or 0
  uint32_t size = 0;      // bytes
  timeval time{};         // capture time
};

namespace tervix {

constexpr uint32_t kZkBufVideo = 0;
constexpr uint32_t kZkBufAudio = 1;

// The raw pictures the library takes: NV12 at 720x480, stride 720.
constexpr int kRawWidth = 720;
constexpr int kRawHeight = 480;
constexpr uint32_t kRawLumaBytes = kRawWidth * kRawHeight;            // 345600
constexpr uint32_t kRawFrameBytes = kRawLumaBytes * 3 / 2;            // 518400

}  // namespace tervix

#endif  // TERVIX_ZK_BUF_H_
