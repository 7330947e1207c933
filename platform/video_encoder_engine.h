// What serves the calls of one hardware-encoder handle (video_encoder.h).
// VideoEncCreate makes one engine per handle from the registered factory
// (the libx264 engine unless a test registered its own); each call on the
// handle goes to its engine. Handles share nothing, so encoders on several
// threads run independently.
#ifndef PLATFORM_VIDEO_ENCODER_ENGINE_H_
#define PLATFORM_VIDEO_ENCODER_ENGINE_H_

#include <functional>
#include <memory>

#include "platform/video_encoder.h"

class VideoEncoderEngine {
 public:
  using Factory = std::function<std::unique_ptr<VideoEncoderEngine>(VENC_CODEC_TYPE)>;

  virtual ~VideoEncoderEngine() = default;

  // Each as the call of the same name: 0 on success, -1 on failure.
  virtual int SetParameter(VENC_INDEXTYPE index, void* data) = 0;
  virtual int GetParameter(VENC_INDEXTYPE index, void* data) = 0;
  virtual int Init(const VencBaseConfig& config) = 0;
  virtual int UnInit() = 0;
  virtual int FlushCacheAllocInputBuffer(const VencInputBuffer& input) = 0;
  virtual int AddOneInputBuffer(const VencInputBuffer& input) = 0;
  virtual int EncodeOneFrame() = 0;
  virtual int AlreadyUsedInputBuffer(VencInputBuffer* input) = 0;
  virtual int GetOneBitstreamFrame(VencOutputBuffer* output) = 0;
  virtual int FreeOneBitStreamFrame(const VencOutputBuffer& output) = 0;

  // Makes the engines of handles created from now on (an empty factory: the
  // libx264 engine again); returns the factory replaced. A factory may
  // answer null for a codec it does not serve (VideoEncCreate fails).
  static Factory Register(Factory factory);
};

#endif  // PLATFORM_VIDEO_ENCODER_ENGINE_H_
