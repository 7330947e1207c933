// What the MP4 writer learns from the encode stage about its streams: per
// video channel the picture sizes, the rate and the H.264 stream header;
// for the audio the AAC encoder's context (copied into the audio stream).
#ifndef MAIN_KORA_RECORD_CODEC_INFO_H_
#define MAIN_KORA_RECORD_CODEC_INFO_H_

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct __video_codec_type {
  uint32_t inWidth = 0;
  uint32_t inHeight = 0;
  uint32_t outWidth = 0;
  uint32_t outHeight = 0;
  uint32_t timeBaseNum = 0;
  uint32_t frameRate = 0;
  // SPS and PPS (Annex-B) as the encoder gave them after its set-up.
  uint32_t headerLength = 0;
  std::unique_ptr<uint8_t[]> header;
};

struct __audio_codec_type {
  __audio_codec_type() = default;
  ~__audio_codec_type() {
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
  __audio_codec_type(const __audio_codec_type&) = delete;
  __audio_codec_type& operator=(const __audio_codec_type&) = delete;

  AVCodecContext* context = nullptr;  // owned
  AVFrame* frame = nullptr;           // owned; one block of input, reused
  int frameBytes = 0;                 // bytes of one captured block (1024 samples, 16 bit, mono)
};

#endif  // MAIN_KORA_RECORD_CODEC_INFO_H_
