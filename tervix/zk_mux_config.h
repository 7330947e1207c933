// The media library's configuration: what the program hands
// ZkAvMuxerCreate, kept as the library's process-wide copy.
#ifndef TERVIX_ZK_MUX_CONFIG_H_
#define TERVIX_ZK_MUX_CONFIG_H_

#include <cstdint>
#include <functional>
#include <string>

extern "C" {
#include <libavcodec/packet.h>
}

#include "tervix/zk_buf.h"

// Per stream: steps that replace the library's own codec step when set.
struct __CodecCb {
  std::function<bool()> open;
  // Fills the packet from the raw buffer; true when it did.
  std::function<bool(AVPacket*, __ZkBuf*)> encode;
  std::function<void()> close;
};

struct __ZkMuxConfig {
  struct Video {
    int width = 0;  // the clip's picture
    int height = 0;
    int frame_rate = 0;
    int bit_rate = 0;
    int max_key_interval = 0;
    int input_format = 0;  // 0: YUV 4:2:0 semi-planar
    int min_qp = 0;        // informational
    int max_qp = 0;
    __CodecCb cb;
  } video;
  struct Audio {
    int channels = 0;  // what the microphone delivers (informational)
    int sample_rate = 0;
    int bits = 0;
    __CodecCb cb;
  } audio;
  std::string container;  // "mp4"
  struct VideoStream {
    int codec_id = 0;
    int pix_fmt = 0;
    int bit_rate = 0;
    int gop = 0;
    int qmin = 0;
    int qmax = 0;
    int level = 0;
  } vstream;
  struct AudioStream {
    int sample_rate = 0;
    int channel_layout = 0;  // 4: mono
    int bit_rate = 0;
    int frame_size = 0;
  } astream;
  uint64_t pre_buffer_ms = 0;  // encoded packets kept before a request
  uint64_t clip_guard_ms = 0;  // 0: a clip is never ended
  int continuous = 0;          // 1: a new clip starts when one ends
  int clip_frames = 0;         // video frames in a clip
  int subtitle_size = 0;       // 0: no subtitle stream
  uint64_t dir_quota = 0;      // bytes the clip folder may hold
  uint64_t dir_reserve = 0;    // bytes kept free for the growing clip
  std::string dir;             // the clip folder (a device path)
  std::function<bool(char*)> file_done;  // called with a finished clip's full path
  std::string font_path;
  std::string font_name;
  unsigned font_param = 0;
  unsigned font_count = 0;
  unsigned font_width = 0;
  int audio_stream = 0;  // 1: clips get an AAC stream
  uint32_t raw_video_size = 0;
  uint32_t raw_audio_size = 0;
};

namespace tervix {

// Replaces the library's copy. Set before the muxer thread starts; the
// library only reads it afterwards.
void setZkMuxConfig(const __ZkMuxConfig& config);
const __ZkMuxConfig& getZkMuxConfig();

}  // namespace tervix

#endif  // TERVIX_ZK_MUX_CONFIG_H_
