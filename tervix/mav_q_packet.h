// One encoded packet of the media library: its bytes (an AVPacket that owns
// a copy), the capture time, the key-frame flag and the media type.
#ifndef TERVIX_MAV_Q_PACKET_H_
#define TERVIX_MAV_Q_PACKET_H_

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
}

namespace tervix {

constexpr uint32_t kMavVideo = 0;
constexpr uint32_t kMavAudio = 1;
constexpr uint32_t kMavSubtitle = 3;
constexpr uint32_t kMavKeyFlag = 1u << 0;

struct MavQPacket {
  MavQPacket();
  ~MavQPacket();
  MavQPacket(const MavQPacket&) = delete;
  MavQPacket& operator=(const MavQPacket&) = delete;

  // Copies `size` bytes into the packet (the source is reused at once by
  // its owner); false when the copy cannot be had.
  bool CopyFrom(const uint8_t* data, size_t size);
  bool key() const { return (flags & kMavKeyFlag) != 0; }
  int64_t TimeMs() const { return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_usec / 1000; }

  AVPacket* pkt;
  timeval time{};
  uint32_t flags = 0;
  uint32_t type = kMavVideo;
};

}  // namespace tervix

#endif  // TERVIX_MAV_Q_PACKET_H_
