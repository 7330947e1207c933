// One hardware H.264 encoder (platform/video_encoder.h) and the assembly of
// what it delivers into one access unit: a key frame as SPS/PPS + both
// bitstream parts, another frame as both parts. The size limits and every
// failure line are the encode stage's; the recording channels and the
// live sub-stream each hold one.
#ifndef MAIN_KORA_RECORD_H264_UNIT_ENCODER_H_
#define MAIN_KORA_RECORD_H264_UNIT_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "main/kora/record/record_rbuffer.h"
#include "platform/video_encoder.h"

class H264UnitEncoder {
 public:
  static constexpr uint32_t kMaxKeyFrameBytes = 512000;
  static constexpr uint32_t kMaxFrameBytes = 409600;

  struct Settings {
    uint32_t inWidth;
    uint32_t inHeight;
    uint32_t outWidth;
    uint32_t outHeight;
    int frameRate;
    int bitRate;
    int keyInterval;
    int maxQp = 45;  // quantiser range maxQp..10
  };

  // `source`: the source unit the failure lines name ("codec_manager.cxx").
  explicit H264UnitEncoder(const char* source) : mSource(source) {}
  ~H264UnitEncoder() { Close(); }
  H264UnitEncoder(const H264UnitEncoder&) = delete;
  H264UnitEncoder& operator=(const H264UnitEncoder&) = delete;

  // Main profile, level 3.1, CABAC, QP 10 to maxQp, NV12 input of
  // inWidth x inHeight (stride inWidth); keeps the SPS/PPS header. False
  // (logged, nothing held) when the encoder cannot be made or set up.
  bool Open(const Settings& settings);
  // Uninitialises and destroys the encoder (logged on failure).
  void Close();
  bool IsOpen() const { return mEncoder != nullptr; }

  // Encodes the NV12 picture of `frame` (a key frame when `forceKey`) and
  // assembles the unit into `out` (`capacity` bytes). The unit's size, 0
  // when the frame was dropped (logged); `key` tells whether it is one.
  size_t Encode(const __vbuffer_type& frame, bool forceKey, uint8_t* out, size_t capacity, bool* key);

  const uint8_t* header() const { return mHeader.get(); }
  uint32_t headerLength() const { return mHeaderLength; }

 private:
  const char* mSource;
  VideoEncoder* mEncoder = nullptr;
  uint32_t mLumaBytes = 0;
  std::unique_ptr<uint8_t[]> mHeader;
  uint32_t mHeaderLength = 0;
};

#endif  // MAIN_KORA_RECORD_H264_UNIT_ENCODER_H_
