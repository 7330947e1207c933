/*
 * Drives one clip's video and audio encoding from the shared mux configuration. The constructor
 * sizes the video output buffer, VOpen and AOpen must succeed before the encode calls, and VClose
 * and AClose undo them. Each step uses the configured callback when one is set and otherwise the
 * built-in H.264 encoder. Encoded results land in a MavQPacket stamped with the buffer's capture
 * time, media type and key flag. The SPS/PPS kept in mHeader is what the formatter gets through
 * GetVHeader.
 */
#include "tervix/zk_encorder.h"

#include <cstring>

#include "tervix/zk_log.h"
#include "tervix/zk_mux_config.h"

namespace tervix {
namespace {

constexpr int kClipMaxQp = 40;

}  // namespace

ZKEncorder::ZKEncorder() {
  const __ZkMuxConfig& config = getZkMuxConfig();
  // Falls back to one raw frame's size (518400 bytes) when the configuration gives no output size.
  mVideoOut.resize(config.raw_video_size != 0 ? config.raw_video_size : kRawFrameBytes);
  mAudioOut.resize(config.raw_audio_size);
}

ZKEncorder::~ZKEncorder() {
  VClose();
  AClose();
}

bool ZKEncorder::VOpen() {
  const __ZkMuxConfig& config = getZkMuxConfig();
  if (config.video.cb.open) {
    // With a callback the header data stays empty; ready only gates VEncodeFrame and VClose.
    mHeader.ready = true;
    return config.video.cb.open();
  }
  H264UnitEncoder::Settings settings{kRawWidth,
                                     kRawHeight,
                                     static_cast<uint32_t>(config.video.width),
                                     static_cast<uint32_t>(config.video.height),
                                     config.video.frame_rate,
                                     config.video.bit_rate,
                                     config.video.max_key_interval};
  settings.maxQp = kClipMaxQp;
  if (config.video.width <= 0 || config.video.height <= 0 || !mEncoder.Open(settings)) {
    ZK_ERROR("[ENC] initialize error ...");
    return false;
  }
  mHeader.data.assign(mEncoder.header(), mEncoder.header() + mEncoder.headerLength());
  mHeader.length = mEncoder.headerLength();
  mHeader.ready = true;
  return true;
}

bool ZKEncorder::VEncodeFrame(MavQPacket* pkt, __ZkBuf* buf) {
  if (!mHeader.ready || pkt == nullptr || buf == nullptr) return false;
  const __ZkMuxConfig& config = getZkMuxConfig();
  bool key = false;
  if (config.video.cb.encode) {
    if (!config.video.cb.encode(pkt->pkt, buf)) return false;
    // The callback fills the AVPacket directly, so the key flag is read from it.
    key = (pkt->pkt->flags & AV_PKT_FLAG_KEY) != 0;
  } else {
    if (buf->data == nullptr || buf->size < kRawFrameBytes) {
      ZK_ERROR("[ENC] short picture: %u bytes", buf->size);
      return false;
    }
    const __vbuffer_type picture{buf->data, buf->phys, buf->size, buf->time};
    const size_t size = mEncoder.Encode(picture, false, mVideoOut.data(), mVideoOut.size(), &key);
    // A zero size means the encoder produced nothing for this picture; otherwise the unit is
    // copied out of mVideoOut, which the next call reuses.
    if (size == 0 || !pkt->CopyFrom(mVideoOut.data(), size)) {
      ZK_ERROR("[ENC] no frame");
      return false;
    }
  }
  pkt->time = buf->time;
  pkt->type = kMavVideo;
  pkt->flags = key ? kMavKeyFlag : 0;
  return true;
}

bool ZKEncorder::AOpen() {
  const __ZkMuxConfig& config = getZkMuxConfig();
  if (config.audio.cb.open && !config.audio.cb.open()) return false;
  mAudioReady = true;
  return true;
}

bool ZKEncorder::AEncodeFrame(MavQPacket* pkt, __ZkBuf* buf) {
  const __ZkMuxConfig& config = getZkMuxConfig();
  if (!mAudioReady || !config.audio.cb.encode || pkt == nullptr || buf == nullptr) {
    ZK_ERROR("error");
    return false;
  }
  AVPacket* filled = av_packet_alloc();
  if (filled == nullptr) return false;
  const bool encoded = config.audio.cb.encode(filled, buf);
  // The callback lends the buffer's bytes: referencing copies them.
  int res = encoded ? 0 : -1;
  if (encoded) {
    av_packet_unref(pkt->pkt);
    res = av_packet_ref(pkt->pkt, filled);
  }
  // Bytes lent without a buffer reference are detached so freeing the holder leaves them to their
  // owner.
  if (filled->buf == nullptr) filled->data = nullptr;
  av_packet_free(&filled);
  if (res != 0) {
    ZK_ERROR("error: res: %d", res);
    return false;
  }
  pkt->time = buf->time;
  pkt->type = kMavAudio;
  pkt->flags = 0;
  return true;
}

void ZKEncorder::VClose() {
  const __ZkMuxConfig& config = getZkMuxConfig();
  if (config.video.cb.close) {
    if (mHeader.ready) config.video.cb.close();
  } else {
    mEncoder.Close();
  }
  // Reset so a following VEncodeFrame is refused until VOpen runs again.
  mHeader = VencHeaderData{};
}

void ZKEncorder::AClose() {
  const __ZkMuxConfig& config = getZkMuxConfig();
  if (mAudioReady && config.audio.cb.close) config.audio.cb.close();
  mAudioReady = false;
}

}  // namespace tervix
