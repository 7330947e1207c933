/*
 * Scales NV12 to NV12 bilinearly through a libswscale context. Open can be called again: it frees
 * the old context, creates a new one and resizes the output buffer. Scale then reads two input
 * planes at the input stride and writes into that buffer.
 */
#include "platform/nv12_scaler.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

Nv12Scaler::~Nv12Scaler() { sws_freeContext(mContext); }

bool Nv12Scaler::Open(int inWidth, int inHeight, int inStride, int outWidth, int outHeight) {
  // sws_freeContext does nothing when given null, so the first Open needs no check.
  sws_freeContext(mContext);
  mContext = sws_getContext(inWidth, inHeight, AV_PIX_FMT_NV12, outWidth, outHeight, AV_PIX_FMT_NV12, SWS_BILINEAR,
                            nullptr, nullptr, nullptr);
  if (mContext == nullptr) return false;
  mInHeight = inHeight;
  mInStride = inStride;
  mOutWidth = outWidth;
  mOutHeight = outHeight;
  // Y plane plus half-size interleaved CbCr: 640x480 gives 307200 + 153600 = 460800 bytes.
  mOutput.assign(static_cast<size_t>(outWidth) * outHeight * 3 / 2, 0);
  return true;
}

void Nv12Scaler::Scale(const uint8_t* luma, const uint8_t* chroma) {
  const uint8_t* const source[4] = {luma, chroma, nullptr, nullptr};
  // The interleaved CbCr plane has the same width in bytes as the Y plane, so both use the input
  // stride.
  const int sourceStrides[4] = {mInStride, mInStride, 0, 0};
  uint8_t* const target[4] = {mOutput.data(), mOutput.data() + static_cast<size_t>(mOutWidth) * mOutHeight, nullptr,
                              nullptr};
  const int targetStrides[4] = {mOutWidth, mOutWidth, 0, 0};
  sws_scale(mContext, source, sourceStrides, 0, mInHeight, target, targetStrides);
}
