// The box's hardware video encoder (the video engine's H.264 encoder
// library), as its callers use it: create an encoder for a codec, set the
// H.264 parameter record, initialise it with the picture sizes, then per
// frame describe the input picture by its addresses, encode it, take the
// input back and get the bitstream unit, which stays in the encoder's output
// ring until it is freed.
//
// On this machine the calls are served by a stand-in engine (libx264 by
// default, platform/x264_encoder_engine.h; tests register their own through
// VideoEncoderEngine::Register). The records hold only the fields their
// callers use.
#ifndef PLATFORM_VIDEO_ENCODER_H_
#define PLATFORM_VIDEO_ENCODER_H_

#include <cstdint>

enum VENC_CODEC_TYPE : int {
  VENC_CODEC_H264 = 0,
};

enum VENC_PIXEL_FMT : int {
  VENC_PIXEL_YUV420SP = 0,  // NV12: Y plane, then interleaved CbCr
};

// Parameter indexes.
enum VENC_INDEXTYPE : int {
  VENC_IndexParamReserved3 = 3,       // int; kept, no effect on the stream
  VENC_IndexParamReserved4 = 4,       // int; kept, no effect on the stream
  VENC_IndexParamForceKeyFrame = 6,   // int; non-zero: the next frame is an IDR frame
  VENC_IndexParamH264Param = 21,      // VencH264Param; before VideoEncInit
  VENC_IndexParamH264SPSPPS = 22,     // get: VencHeaderData, the SPS and PPS (Annex-B)
};

// Bit of VencOutputBuffer::nFlag.
constexpr uint32_t VENC_BUFFERFLAG_KEYFRAME = 1u << 0;

struct VencH264ProfileLevel {
  int nProfile;  // profile_idc: 66 baseline, 77 main, 100 high
  int nLevel;    // level_idc (31 = 3.1)
};

struct VencQPrange {
  int nMaxqp;
  int nMinqp;
};

struct VencH264Param {
  VencH264ProfileLevel sProfileLevel;
  int bEntropyCodingCABAC;  // 1 CABAC, 0 CAVLC
  VencQPrange sQPrange;
  int nFramerate;       // frames a second
  int nBitrate;         // bit/s
  int nMaxKeyInterval;  // frames
  int nCodingMode;      // 0 frame coding
};

struct VencBaseConfig {
  uint32_t nInputWidth;
  uint32_t nInputHeight;
  uint32_t nDstWidth;   // the encoded picture; another size than the input is scaled
  uint32_t nDstHeight;
  uint32_t nStride;     // bytes a row of the input picture, at least its width
  VENC_PIXEL_FMT eInputFormat;
};

// An input picture in physically contiguous memory: the encoder reads it at
// its physical addresses; the process addresses travel along.
struct VencInputBuffer {
  uint64_t nID;
  int64_t nPts;
  uint32_t nAddrPhyY;  // physical address of the Y plane
  uint32_t nAddrPhyC;  // physical address of the CbCr plane
  uint8_t* pAddrVirY;
  uint8_t* pAddrVirC;
};

// One encoded unit in the output ring; a unit that crosses the ring's end
// comes in two parts (pData1 then holds the rest from the ring's start).
struct VencOutputBuffer {
  uint64_t nID;
  int64_t nPts;
  uint32_t nFlag;  // VENC_BUFFERFLAG_KEYFRAME
  uint32_t nSize0;
  uint32_t nSize1;
  uint8_t* pData0;
  uint8_t* pData1;
};

struct VencHeaderData {
  uint8_t* pBuffer;  // valid until VideoEncUnInit
  uint32_t nLength;
};

struct VideoEncoder;

// Every call but VideoEncCreate answers 0 on success and -1 on failure.
VideoEncoder* VideoEncCreate(VENC_CODEC_TYPE codecType);
// Uninitialises when needed and frees the encoder (null: nothing).
void VideoEncDestroy(VideoEncoder* encoder);
int VideoEncInit(VideoEncoder* encoder, VencBaseConfig* config);
int VideoEncUnInit(VideoEncoder* encoder);
int VideoEncSetParameter(VideoEncoder* encoder, VENC_INDEXTYPE index, void* data);
int VideoEncGetParameter(VideoEncoder* encoder, VENC_INDEXTYPE index, void* data);
// Writes the input picture's cache lines back (the picture must lie wholly
// inside one physically contiguous buffer).
int FlushCacheAllocInputBuffer(VideoEncoder* encoder, VencInputBuffer* input);
// Queues an input picture for the next VideoEncodeOneFrame.
int AddOneInputBuffer(VideoEncoder* encoder, VencInputBuffer* input);
// Encodes the oldest queued picture into one unit of the output ring; the
// picture is used up whether this succeeds or not.
int VideoEncodeOneFrame(VideoEncoder* encoder);
// Gives back the oldest used input picture.
int AlreadyUsedInputBuffer(VideoEncoder* encoder, VencInputBuffer* input);
// The oldest unit not got yet; it stays in the ring until freed.
int GetOneBitstreamFrame(VideoEncoder* encoder, VencOutputBuffer* output);
// Frees the oldest unit got; units are freed in the order they were got.
int FreeOneBitStreamFrame(VideoEncoder* encoder, VencOutputBuffer* output);
// The video engine's clock in MHz (recorded only here).
int VeSetSpeed(int speed);
// The last speed set (0 before any).
int VeGetSpeed();

#endif  // PLATFORM_VIDEO_ENCODER_H_
