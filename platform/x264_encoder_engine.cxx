/*
 * Serves the encoder calls with libx264 in a fixed order. SetParameter stores a validated H.264
 * record, and Init opens x264 for the destination size and splits its headers into SPS/PPS and an
 * SEI prefix. Each picture is then resolved from physical addresses to registry memory into
 * mPending; EncodeOneFrame moves it to mUsed, encodes it and pushes the unit into the
 * BitstreamRing for Get and Free. mPending and mUsed together hold at most kInputDepth pictures,
 * and a failed encode or a full ring sets mForceKey so the next frame is an IDR frame. UnInit,
 * also run by the destructor, drops all of this but keeps the record, the reserved values and
 * mForceKey.
 */
#include "platform/x264_encoder_engine.h"

#include <cstring>

#include "platform/x264_settings.h"

namespace {

// Sides must be even for the 4:2:0 chroma planes and lie within 2..4096; 1920 passes, 1081 fails.
bool EvenSide(uint32_t side) { return side >= 2 && side <= X264EncoderEngine::kMaxSide && side % 2 == 0; }

}  // namespace

X264EncoderEngine::X264EncoderEngine() = default;

// With nothing open UnInit just returns -1, so destroying an engine that was never initialised is
// allowed.
X264EncoderEngine::~X264EncoderEngine() { UnInit(); }

int X264EncoderEngine::SetParameter(VENC_INDEXTYPE index, void* data) {
  switch (index) {
    case VENC_IndexParamReserved3:
      mReserved3 = *static_cast<int*>(data);
      return 0;
    case VENC_IndexParamReserved4:
      mReserved4 = *static_cast<int*>(data);
      return 0;
    case VENC_IndexParamForceKeyFrame:
      // Requests are ORed in, so a later zero does not cancel a pending key frame; Encode clears
      // the flag once it is used.
      mForceKey = mForceKey || *static_cast<int*>(data) != 0;
      return 0;
    case VENC_IndexParamH264Param: {
      // The record reaches x264_param_t only in Init, so a change made later could not affect the
      // open encoder.
      if (mEncoder != nullptr) return -1;  // fixed once initialised
      const VencH264Param& record = *static_cast<VencH264Param*>(data);
      const VencQPrange& qp = record.sQPrange;
      // QP bounds must stay inside H.264's 0..51 range and be ordered: min 10 with max 40 passes,
      // min 30 with max 20 fails. Only frame coding (mode 0) is accepted.
      if (X264Settings::ProfileName(record.sProfileLevel.nProfile) == nullptr || record.nFramerate <= 0 ||
          record.nBitrate <= 0 || record.nMaxKeyInterval <= 0 || qp.nMinqp < 0 || qp.nMaxqp > 51 ||
          qp.nMinqp > qp.nMaxqp || record.nCodingMode != 0) {
        return -1;
      }
      mRecord = record;
      mHaveRecord = true;
      return 0;
    }
    default:
      return -1;
  }
}

int X264EncoderEngine::GetParameter(VENC_INDEXTYPE index, void* data) {
  switch (index) {
    case VENC_IndexParamReserved3:
      *static_cast<int*>(data) = mReserved3;
      return 0;
    case VENC_IndexParamReserved4:
      *static_cast<int*>(data) = mReserved4;
      return 0;
    case VENC_IndexParamH264SPSPPS: {
      if (mEncoder == nullptr) return -1;
      auto* header = static_cast<VencHeaderData*>(data);
      // Points into mHeader rather than copying it, so the caller's bytes last only as long as
      // this initialisation.
      header->pBuffer = mHeader.data();
      header->nLength = static_cast<uint32_t>(mHeader.size());
      return 0;
    }
    default:
      return -1;
  }
}

int X264EncoderEngine::Init(const VencBaseConfig& config) {
  // The record must be set first, a second open is refused, and only NV12 input is handled.
  if (!mHaveRecord || mEncoder != nullptr || config.eInputFormat != VENC_PIXEL_YUV420SP) return -1;
  // The stride may exceed the width for padded rows, but never kMaxSide.
  if (!EvenSide(config.nInputWidth) || !EvenSide(config.nInputHeight) || !EvenSide(config.nDstWidth) ||
      !EvenSide(config.nDstHeight) || config.nStride < config.nInputWidth || config.nStride > kMaxSide) {
    return -1;
  }
  x264_param_t param;
  if (!X264Settings::Fill(mRecord, static_cast<int>(config.nDstWidth), static_cast<int>(config.nDstHeight), &param)) {
    return -1;
  }
  std::unique_ptr<Nv12Scaler> scaler;
  // A scaler exists only when the sizes differ; otherwise pictures go to x264 straight from the
  // registry memory.
  if (config.nInputWidth != config.nDstWidth || config.nInputHeight != config.nDstHeight) {
    scaler = std::make_unique<Nv12Scaler>();
    if (!scaler->Open(static_cast<int>(config.nInputWidth), static_cast<int>(config.nInputHeight),
                      static_cast<int>(config.nStride), static_cast<int>(config.nDstWidth),
                      static_cast<int>(config.nDstHeight))) {
      return -1;
    }
  }
  // Every earlier failure leaves the engine untouched; from here on a failure must close the
  // encoder.
  x264_t* encoder = x264_encoder_open(&param);
  if (encoder == nullptr) return -1;
  // The SPS and PPS are the header; x264's SEI (its version and options)
  // goes with the first frame, as headers are not repeated in the stream.
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(encoder, &nals, &count) < 0) {
    x264_encoder_close(encoder);
    return -1;
  }
  mHeader.clear();
  mFirstFramePrefix.clear();
  for (int i = 0; i < count; ++i) {
    // The SEI unit is held back for the first frame, so the header GetParameter hands out holds
    // only SPS and PPS.
    std::vector<uint8_t>& to = nals[i].i_type == NAL_SEI ? mFirstFramePrefix : mHeader;
    to.insert(to.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  }
  // Members are set only after every step succeeded, so a failed Init leaves the engine as it was.
  mEncoder = encoder;
  mConfig = config;
  mScaler = std::move(scaler);
  mRing = std::make_unique<BitstreamRing>();
  mFrames = 0;
  return 0;
}

int X264EncoderEngine::UnInit() {
  if (mEncoder == nullptr) return -1;
  x264_encoder_close(mEncoder);
  mEncoder = nullptr;
  mScaler.reset();
  mRing.reset();  // units still out are gone with it
  mPending.clear();
  mUsed.clear();
  mHeader.clear();
  mFirstFramePrefix.clear();
  return 0;
}

bool X264EncoderEngine::Resolve(const VencInputBuffer& input, Picture* picture) const {
  // For a 1920x1080 input with stride 1920, the luma plane spans 2073600 bytes and the CbCr plane
  // half that, 1036800.
  const size_t lumaBytes = static_cast<size_t>(mConfig.nStride) * mConfig.nInputHeight;
  size_t lumaOffset = 0;
  size_t chromaOffset = 0;
  IonRegistry& registry = IonRegistry::Instance();
  std::shared_ptr<IonRegistry::Region> luma = registry.Find(input.nAddrPhyY, lumaBytes, &lumaOffset);
  std::shared_ptr<IonRegistry::Region> chroma = registry.Find(input.nAddrPhyC, lumaBytes / 2, &chromaOffset);
  // Both planes must lie inside one and the same registered region, otherwise the picture is
  // refused and nothing is read.
  if (luma == nullptr || luma != chroma) return false;
  picture->input = input;
  picture->luma = luma->data() + lumaOffset;
  // Chroma is computed against luma's region, which is chroma's too after the check above.
  picture->chroma = luma->data() + chromaOffset;
  picture->region = std::move(luma);
  return true;
}

int X264EncoderEngine::FlushCacheAllocInputBuffer(const VencInputBuffer& input) {
  Picture picture;
  // Only checks that the picture resolves; no cache operation is done here.
  return mEncoder != nullptr && Resolve(input, &picture) ? 0 : -1;
}

int X264EncoderEngine::AddOneInputBuffer(const VencInputBuffer& input) {
  // Used pictures not yet taken back count against the depth, so a caller that never calls
  // AlreadyUsedInputBuffer can add no more after four.
  if (mEncoder == nullptr || mPending.size() + mUsed.size() >= kInputDepth) return -1;
  Picture picture;
  if (!Resolve(input, &picture)) return -1;
  mPending.push_back(std::move(picture));
  return 0;
}

int X264EncoderEngine::EncodeOneFrame() {
  if (mEncoder == nullptr || mPending.empty()) return -1;
  Picture picture = std::move(mPending.front());
  mPending.pop_front();
  // The picture counts as used before it is encoded, so AlreadyUsedInputBuffer returns it even
  // when Encode fails.
  mUsed.push_back(picture.input);
  return Encode(picture) ? 0 : -1;
}

bool X264EncoderEngine::Encode(const Picture& picture) {
  const uint8_t* luma = picture.luma;
  const uint8_t* chroma = picture.chroma;
  int stride = static_cast<int>(mConfig.nStride);
  if (mScaler != nullptr) {
    // Scaling writes into the scaler's own planes, whose rows are exactly nDstWidth bytes long.
    mScaler->Scale(luma, chroma);
    luma = mScaler->luma();
    chroma = mScaler->chroma();
    stride = static_cast<int>(mConfig.nDstWidth);
  }
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  in.img.plane[0] = const_cast<uint8_t*>(luma);  // x264 only reads its input
  in.img.plane[1] = const_cast<uint8_t*>(chroma);
  in.img.i_stride[0] = stride;
  // An NV12 CbCr row holds as many bytes as a luma row, so both planes share one stride.
  in.img.i_stride[1] = stride;
  in.i_type = mForceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
  // Timestamps are a frame counter that restarts at 0 on each Init, not the input's nPts; the
  // unit's pts comes from x264's output picture.
  in.i_pts = mFrames++;
  mForceKey = false;

  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264_encoder_encode(mEncoder, &nals, &count, &in, &out);
  // An empty result is treated as a failure too, and the next frame is made an IDR frame.
  if (size <= 0 || count <= 0) {
    mForceKey = true;
    return false;
  }
  // x264 keeps the payloads of one frame's units one after the other.
  const uint8_t* data = nals[0].p_payload;
  std::vector<uint8_t> first;
  if (!mFirstFramePrefix.empty()) {
    // The swap empties mFirstFramePrefix, so the SEI is consumed by the first frame that produced
    // output.
    first.swap(mFirstFramePrefix);
    first.insert(first.end(), data, data + size);
    data = first.data();
  }
  // For example, a 700-byte SEI and a 30000-byte first frame push 30700 bytes; later frames push
  // size unchanged.
  const size_t bytes = first.empty() ? static_cast<size_t>(size) : first.size();
  const uint32_t flag = out.b_keyframe ? VENC_BUFFERFLAG_KEYFRAME : 0;
  if (!mRing->Push(data, bytes, flag, out.i_pts)) {
    mForceKey = true;  // the dropped frame may be a reference: start over
    return false;
  }
  return true;
}

int X264EncoderEngine::AlreadyUsedInputBuffer(VencInputBuffer* input) {
  // Pictures come back in the order they were encoded.
  if (mUsed.empty()) return -1;
  *input = mUsed.front();
  mUsed.pop_front();
  return 0;
}

int X264EncoderEngine::GetOneBitstreamFrame(VencOutputBuffer* output) {
  return mRing != nullptr && mRing->GetNext(output) ? 0 : -1;
}

int X264EncoderEngine::FreeOneBitStreamFrame(const VencOutputBuffer& output) {
  return mRing != nullptr && mRing->FreeOldest(output) ? 0 : -1;
}
