// The hardware encoder's calls served by libx264 (H.264 only), with the
// settings of X264Settings.
//
// Input pictures are read at their physical addresses through the
// IonRegistry: a picture that does not lie wholly inside one registered
// buffer is refused when it is flushed or added, and nothing of it is read.
// A picture of another size than the encoded one is scaled with libswscale.
// Encoded units go into a BitstreamRing of 2 MiB; a unit that does not fit
// beside the units not yet freed fails the encode (and the next frame
// becomes an IDR frame, so the stream stays decodable).
#ifndef PLATFORM_X264_ENCODER_ENGINE_H_
#define PLATFORM_X264_ENCODER_ENGINE_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/bitstream_ring.h"
#include "platform/ion_registry.h"
#include "platform/nv12_scaler.h"
#include "platform/video_encoder_engine.h"

struct x264_t;

class X264EncoderEngine : public VideoEncoderEngine {
 public:
  // Input pictures that may be added before they are encoded, and used ones
  // not yet taken back.
  static constexpr size_t kInputDepth = 4;
  static constexpr uint32_t kMaxSide = 4096;

  X264EncoderEngine();
  ~X264EncoderEngine() override;

  int SetParameter(VENC_INDEXTYPE index, void* data) override;
  int GetParameter(VENC_INDEXTYPE index, void* data) override;
  int Init(const VencBaseConfig& config) override;
  int UnInit() override;
  int FlushCacheAllocInputBuffer(const VencInputBuffer& input) override;
  int AddOneInputBuffer(const VencInputBuffer& input) override;
  int EncodeOneFrame() override;
  int AlreadyUsedInputBuffer(VencInputBuffer* input) override;
  int GetOneBitstreamFrame(VencOutputBuffer* output) override;
  int FreeOneBitStreamFrame(const VencOutputBuffer& output) override;

 private:
  // An input picture with the buffer that holds it, kept alive while the
  // picture waits.
  struct Picture {
    VencInputBuffer input;
    std::shared_ptr<IonRegistry::Region> region;
    const uint8_t* luma = nullptr;
    const uint8_t* chroma = nullptr;
  };

  bool Resolve(const VencInputBuffer& input, Picture* picture) const;
  bool Encode(const Picture& picture);

  bool mHaveRecord = false;
  VencH264Param mRecord{};
  int mReserved3 = 0;
  int mReserved4 = 0;
  bool mForceKey = false;

  VencBaseConfig mConfig{};
  x264_t* mEncoder = nullptr;
  std::vector<uint8_t> mHeader;            // SPS and PPS, Annex-B
  std::vector<uint8_t> mFirstFramePrefix;  // x264's SEI, until the first frame
  std::unique_ptr<Nv12Scaler> mScaler;  // input size -> encoded size, when they differ
  std::unique_ptr<BitstreamRing> mRing;
  std::deque<Picture> mPending;
  std::deque<VencInputBuffer> mUsed;
  int64_t mFrames = 0;
};

#endif  // PLATFORM_X264_ENCODER_ENGINE_H_
