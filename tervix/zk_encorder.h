// The clip muxer's encoder: raw 720x480 NV12 pictures to H.264 packets of
// the configured clip size on the hardware encoder, and encoded audio
// passed through. Configured callbacks replace either step.
#ifndef TERVIX_ZK_ENCORDER_H_
#define TERVIX_ZK_ENCORDER_H_

#include <cstdint>
#include <vector>

#include "main/kora/record/h264_unit_encoder.h"
#include "tervix/mav_q_packet.h"
#include "tervix/zk_buf.h"

namespace tervix {

// The encoder's SPS and PPS for the clips' H.264 stream.
struct VencHeaderData {
  uint32_t length = 0;
  std::vector<uint8_t> data;
  bool ready = false;
};

class ZKEncorder {
 public:
  ZKEncorder();
  ~ZKEncorder();

  ZKEncorder(const ZKEncorder&) = delete;
  ZKEncorder& operator=(const ZKEncorder&) = delete;

  // Opens the hardware encoder (main profile, level 3.1, QP 10..40, the
  // configured rate, bit rate and key interval, 720x480 in, the clip size
  // out) and keeps its SPS/PPS; false (logged) when it cannot. With a video
  // open callback configured, only marks the header ready.
  bool VOpen();
  // Encodes the picture in `buf` into `pkt` (a key frame starts with the
  // SPS/PPS); false (logged) when nothing came out or the unit does not fit
  // the output buffer.
  bool VEncodeFrame(MavQPacket* pkt, __ZkBuf* buf);
  bool AOpen();
  // Passes the encoded audio in `buf` through the configured encode
  // callback into `pkt`.
  bool AEncodeFrame(MavQPacket* pkt, __ZkBuf* buf);
  void VClose();
  void AClose();
  VencHeaderData* GetVHeader() { return &mHeader; }

 private:
  H264UnitEncoder mEncoder{"zk_encorder.cxx"};
  std::vector<uint8_t> mVideoOut;
  std::vector<uint8_t> mAudioOut;
  VencHeaderData mHeader;
  bool mAudioReady = false;
};

}  // namespace tervix

#endif  // TERVIX_ZK_ENCORDER_H_
