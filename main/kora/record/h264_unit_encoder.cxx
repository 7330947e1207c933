/*
 * Wraps the platform's H.264 encoder calls behind one Settings struct and one call per frame. Open
 * creates and configures an encoder, fetches its SPS/PPS header and keeps its own copy. Encode
 * queues one NV12 picture, encodes it, hands the picture back, then copies the header (for key
 * frames) and the one or two bitstream parts into the caller's buffer. Close releases the encoder,
 * and Open calls it first, so reopening with new settings replaces the old encoder.
 */
#include "main/kora/record/h264_unit_encoder.h"

#include <cstring>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"

bool H264UnitEncoder::Open(const Settings& settings) {
  Close();
  VideoEncoder* encoder = VideoEncCreate(VENC_CODEC_H264);
  if (encoder == nullptr) {
    DeviceDebug::Print(DeviceDebug::Red, "[ENC] create fail..........!!\n%s\n", "");
    return false;
  }
  VencH264Param record{};
  record.sProfileLevel = {77, 31};  // Main, level 3.1
  record.bEntropyCodingCABAC = 1;
  record.sQPrange = {settings.maxQp, 10};
  record.nFramerate = settings.frameRate;
  record.nBitrate = settings.bitRate;
  record.nMaxKeyInterval = settings.keyInterval;
  record.nCodingMode = 0;
  int zero = 0;
  VencBaseConfig config{settings.inWidth, settings.inHeight, settings.outWidth, settings.outHeight,
                        settings.inWidth, VENC_PIXEL_YUV420SP};
  // Short-circuit order: VideoEncInit runs only after all three parameters are accepted, and
  // initialised tells the error path whether VideoEncUnInit is needed before destroying.
  const bool initialised = VideoEncSetParameter(encoder, VENC_IndexParamH264Param, &record) == 0 &&
                           VideoEncSetParameter(encoder, VENC_IndexParamReserved3, &zero) == 0 &&
                           VideoEncSetParameter(encoder, VENC_IndexParamReserved4, &zero) == 0 &&
                           VideoEncInit(encoder, &config) == 0;
  VencHeaderData header{};
  if (!initialised || VideoEncGetParameter(encoder, VENC_IndexParamH264SPSPPS, &header) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "[ENC] initialize error........!!!\n%s\n", "");
    if (initialised && VideoEncUnInit(encoder) != 0) {
      DeviceDebug::Print(DeviceDebug::Red, "[ENC] un initialize error.....!!!\n%s\n", "");
    }
    VideoEncDestroy(encoder);
    return false;
  }
  // The header bytes are copied into memory this object owns rather than kept as the encoder's
  // pointer.
  mHeader = std::make_unique<uint8_t[]>(header.nLength);
  std::memcpy(mHeader.get(), header.pBuffer, header.nLength);
  mHeaderLength = header.nLength;
  // The chroma plane is taken to follow the luma plane directly at width times height bytes:
  // 1280x720 puts it 921600 bytes in.
  mLumaBytes = settings.inWidth * settings.inHeight;
  mEncoder = encoder;
  return true;
}

void H264UnitEncoder::Close() {
  if (mEncoder == nullptr) return;
  if (VideoEncUnInit(mEncoder) != 0) DeviceDebug::Print(DeviceDebug::Red, "[ENC] un initialize error.....!!!\n%s\n", "");
  VideoEncDestroy(mEncoder);
  mEncoder = nullptr;
  mHeader.reset();
  mHeaderLength = 0;
}

size_t H264UnitEncoder::Encode(const __vbuffer_type& frame, bool forceKey, uint8_t* out, size_t capacity,
                               bool* key) {
  if (mEncoder == nullptr || frame.virt == nullptr) return 0;
  if (forceKey) {
    int one = 1;
    // The result of the key-frame request is not checked.
    VideoEncSetParameter(mEncoder, VENC_IndexParamForceKeyFrame, &one);
  }
  VencInputBuffer input{};
  input.nAddrPhyY = frame.phys;
  input.nAddrPhyC = frame.phys + mLumaBytes;
  input.pAddrVirY = frame.virt;
  input.pAddrVirC = frame.virt + mLumaBytes;
  if (FlushCacheAllocInputBuffer(mEncoder, &input) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "[ENC] FlushCacheAllocInputBuffer FAIL.......\n%s\n", "");
    return 0;
  }
  if (AddOneInputBuffer(mEncoder, &input) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "[ENC] AddOneInputBuffer.......\n%s\n", "");
    return 0;
  }
  const bool encoded = VideoEncodeOneFrame(mEncoder) == 0;
  if (!encoded) DeviceDebug::Print(DeviceDebug::Red, "[ENC]VideoEncodeOneFrame.......\n%s\n", "");
  // The picture is given back even when the encode failed, so the encoder
  // never reads a slot the ring has reused.
  VencInputBuffer used{};
  if (AlreadyUsedInputBuffer(mEncoder, &used) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "[ENC]AlreadyUsedInputBuffer.......\n%s\n", "");
    return 0;
  }
  if (!encoded) return 0;
  VencOutputBuffer output{};
  if (GetOneBitstreamFrame(mEncoder, &output) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "[ENC]GetOneBitstreamFrame......%s\n", "");
    return 0;
  }

  const bool isKey = (output.nFlag & VENC_BUFFERFLAG_KEYFRAME) != 0;
  // Summed in 64 bits so the two parts plus the header cannot wrap.
  const uint64_t units = static_cast<uint64_t>(output.nSize0) + output.nSize1;
  const uint64_t total = units + (isKey ? mHeaderLength : 0);
  size_t size = 0;
  if (units == 0) {
    KORA_ERROR_LINE(mSource, "[INVALID FRAME] FRAME SIZE is 0");
  } else if (isKey && total > kMaxKeyFrameBytes) {
    KORA_ERROR_LINE(mSource, "[INVALID FRAME] I-FRAME SIZE TOO BIG");
  } else if (!isKey && total > kMaxFrameBytes) {
    KORA_ERROR_LINE(mSource, "[INVALID FRAME] P-FRAME SIZE TOO BIG");
  } else if (out != nullptr && total <= capacity) {
    uint8_t* at = out;
    if (isKey && mHeaderLength > 0) {
      std::memcpy(at, mHeader.get(), mHeaderLength);
      at += mHeaderLength;
    }
    if (output.nSize0 > 0) std::memcpy(at, output.pData0, output.nSize0);
    at += output.nSize0;
    if (output.nSize1 > 0) std::memcpy(at, output.pData1, output.nSize1);
    size = static_cast<size_t>(total);
  }
  // The bitstream frame is released on every path once it was obtained.
  FreeOneBitStreamFrame(mEncoder, &output);
  // key is written only for a delivered unit, so the caller's flag is left alone when the frame is
  // dropped.
  if (size > 0) *key = isKey;
  return size;
}
