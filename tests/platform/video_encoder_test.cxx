// The hardware-encoder stand-in on libx264, checked from outside: the
// stream it makes is read back with ffprobe and ffmpeg, and the frame marks
// painted into the input pictures are found again, in order, in the decoded
// frames.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ion_registry.h"
#include "platform/video_encoder.h"
#include "sim/common/frame_mark.h"
#include "tests/support/media_probe.h"
#include "tests/support/picture_probe.h"
#include "tests/support/test_root.h"

namespace {

VencH264Param MainRecord(int bitRate, int keyInterval) {
  VencH264Param record{};
  record.sProfileLevel = {77, 31};
  record.bEntropyCodingCABAC = 1;
  record.sQPrange = {45, 10};
  record.nFramerate = 30;
  record.nBitrate = bitRate;
  record.nMaxKeyInterval = keyInterval;
  record.nCodingMode = 0;
  return record;
}

// An NV12 picture in a physically contiguous buffer of its own.
class IonPicture {
 public:
  IonPicture(int width, int height, size_t bytes = 0)
      : mWidth(width), mHeight(height),
        mRegion(IonRegistry::Instance().Allocate(bytes != 0 ? bytes : static_cast<size_t>(width) * height * 3 / 2)) {}
  ~IonPicture() {
    if (mRegion != nullptr) IonRegistry::Instance().Release(mRegion->phys());
  }

  // Noise (so that units are large), then the frame mark of `sequence`.
  void Paint(uint16_t sequence) {
    const size_t bytes = static_cast<size_t>(mWidth) * mHeight * 3 / 2;
    if (mNoise.empty()) {
      mNoise.resize(2 * bytes);
      uint32_t seed = 0x9E3779B9u;
      for (uint8_t& sample : mNoise) {
        seed = seed * 1664525u + 1013904223u;
        sample = static_cast<uint8_t>(64 + (seed >> 25));
      }
    }
    uint8_t* data = mRegion->data();
    std::memcpy(data, mNoise.data() + (sequence * 7919u) % bytes, bytes);  // another stretch each frame
    FrameMarkData mark;
    mark.sequence = sequence;
    FrameMark::Paint(data, data + static_cast<size_t>(mWidth) * mHeight, mWidth, mHeight, mark);
  }

  VencInputBuffer Input() const {
    VencInputBuffer input{};
    input.nAddrPhyY = mRegion->phys();
    input.nAddrPhyC = mRegion->phys() + static_cast<uint32_t>(mWidth * mHeight);
    input.pAddrVirY = mRegion->data();
    input.pAddrVirC = mRegion->data() + static_cast<size_t>(mWidth) * mHeight;
    return input;
  }

  const std::shared_ptr<IonRegistry::Region>& region() const { return mRegion; }

 private:
  int mWidth;
  int mHeight;
  std::shared_ptr<IonRegistry::Region> mRegion;
  std::vector<uint8_t> mNoise;
};

struct EncoderDeleter {
  void operator()(VideoEncoder* encoder) const { VideoEncDestroy(encoder); }
};
using Encoder = std::unique_ptr<VideoEncoder, EncoderDeleter>;

// An H.264 encoder set up as the codec manager sets it up.
Encoder OpenEncoder(const VencH264Param& record, int inWidth, int inHeight, int outWidth, int outHeight) {
  Encoder encoder(VideoEncCreate(VENC_CODEC_H264));
  if (encoder == nullptr) return nullptr;
  VencH264Param copy = record;
  int zero = 0;
  VencBaseConfig config{static_cast<uint32_t>(inWidth),  static_cast<uint32_t>(inHeight),
                        static_cast<uint32_t>(outWidth), static_cast<uint32_t>(outHeight),
                        static_cast<uint32_t>(inWidth),  VENC_PIXEL_YUV420SP};
  if (VideoEncSetParameter(encoder.get(), VENC_IndexParamH264Param, &copy) != 0 ||
      VideoEncSetParameter(encoder.get(), VENC_IndexParamReserved3, &zero) != 0 ||
      VideoEncSetParameter(encoder.get(), VENC_IndexParamReserved4, &zero) != 0 ||
      VideoEncInit(encoder.get(), &config) != 0) {
    return nullptr;
  }
  return encoder;
}

// One frame through the calls in the codec manager's order; the unit's
// bytes appended to `stream` (nothing on failure).
struct Unit {
  bool ok = false;
  bool key = false;
  bool split = false;
};

// With `held`, the unit is kept (its descriptor there) and the one held
// before is freed, as a reader one unit behind does; else it is freed at once.
Unit EncodeOne(VideoEncoder* encoder, VencInputBuffer input, std::string* stream, VencOutputBuffer* held = nullptr) {
  Unit unit;
  if (FlushCacheAllocInputBuffer(encoder, &input) != 0 || AddOneInputBuffer(encoder, &input) != 0) return unit;
  const bool encoded = VideoEncodeOneFrame(encoder) == 0;
  VencInputBuffer used{};
  EXPECT_EQ(AlreadyUsedInputBuffer(encoder, &used), 0);
  EXPECT_EQ(used.nAddrPhyY, input.nAddrPhyY);
  VencOutputBuffer output{};
  if (!encoded || GetOneBitstreamFrame(encoder, &output) != 0) return unit;
  stream->append(reinterpret_cast<const char*>(output.pData0), output.nSize0);
  if (output.nSize1 > 0) stream->append(reinterpret_cast<const char*>(output.pData1), output.nSize1);
  unit.ok = true;
  unit.key = (output.nFlag & VENC_BUFFERFLAG_KEYFRAME) != 0;
  unit.split = output.nSize1 > 0;
  if (held == nullptr) {
    EXPECT_EQ(FreeOneBitStreamFrame(encoder, &output), 0);
  } else {
    if (held->nID != 0) {
      EXPECT_EQ(FreeOneBitStreamFrame(encoder, held), 0);
    }
    *held = output;
  }
  return unit;
}

struct StreamCase {
  int inWidth;
  int inHeight;
  int outWidth;
  int outHeight;
};

struct StreamResult {
  std::string path;
  int encoded = 0;
  bool wrapped = false;
  std::vector<int> keys;  // as the encoder flagged them
  std::vector<int> withX264Sei;  // units carrying x264's version and options
};

// 90 marked frames, key interval 90, IDR frames asked for at 17 and 45; the
// header and the units written to `path` as an Annex-B stream. Each unit is
// held until the next one is got, so the output ring never empties and
// units wrap round its end.
StreamResult EncodeNinetyFrames(const StreamCase& c, const std::string& path) {
  StreamResult result;
  result.path = path;
  // 10 Mbit/s of noise: more than the 2 MiB output ring over 90 frames.
  Encoder encoder = OpenEncoder(MainRecord(10000000, 90), c.inWidth, c.inHeight, c.outWidth, c.outHeight);
  if (encoder == nullptr) return result;
  VencHeaderData header{};
  if (VideoEncGetParameter(encoder.get(), VENC_IndexParamH264SPSPPS, &header) != 0) return result;
  std::string stream(reinterpret_cast<const char*>(header.pBuffer), header.nLength);
  EXPECT_EQ(stream.find("x264 - core"), std::string::npos);  // SPS and PPS only
  IonPicture picture(c.inWidth, c.inHeight);
  int one = 1;
  VencOutputBuffer held{};
  for (int frame = 0; frame < 90; ++frame) {
    picture.Paint(static_cast<uint16_t>(frame));
    if (frame == 17 || frame == 45) VideoEncSetParameter(encoder.get(), VENC_IndexParamForceKeyFrame, &one);
    const size_t before = stream.size();
    const Unit unit = EncodeOne(encoder.get(), picture.Input(), &stream, &held);
    if (!unit.ok) break;
    if (stream.find("x264 - core", before) != std::string::npos) result.withX264Sei.push_back(frame);
    ++result.encoded;
    result.wrapped = result.wrapped || unit.split;
    if (unit.key) result.keys.push_back(frame);
  }
  if (held.nID != 0) {
    EXPECT_EQ(FreeOneBitStreamFrame(encoder.get(), &held), 0);
  }
  std::ofstream(path, std::ios::binary) << stream;
  return result;
}

TEST(VideoEncoderTest, MarkedFramesComeBackInOrderWithKeysWhereAsked) {
  TestRoot root;
  const StreamCase cases[] = {{1280, 720, 1280, 720}, {1920, 1080, 1280, 720}};
  StreamResult results[2];
  // Both on threads of their own at once: handles share nothing.
  std::thread second([&] { results[1] = EncodeNinetyFrames(cases[1], root.Path("/tmp/scaled.h264")); });
  results[0] = EncodeNinetyFrames(cases[0], root.Path("/tmp/same.h264"));
  second.join();

  for (int i = 0; i < 2; ++i) {
    const StreamCase& c = cases[i];
    const StreamResult& result = results[i];
    SCOPED_TRACE(std::to_string(c.inWidth) + "x" + std::to_string(c.inHeight));
    EXPECT_EQ(result.encoded, 90);
    EXPECT_TRUE(result.wrapped);
    EXPECT_EQ(result.keys, (std::vector<int>{0, 17, 45}));
    EXPECT_EQ(result.withX264Sei, std::vector<int>{0});

    const auto probe = ProbeVideoStream(result.path);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->codec, "h264");
    EXPECT_EQ(probe->profile, "Main");
    EXPECT_EQ(probe->level, 31);
    EXPECT_EQ(probe->width, c.outWidth);
    EXPECT_EQ(probe->height, c.outHeight);
    EXPECT_EQ(probe->frames, 90);
    EXPECT_EQ(KeyFrameIndexes(result.path), (std::vector<int>{0, 17, 45}));
    EXPECT_EQ(DecodeComplaints(result.path), std::optional<std::string>(""));

    const std::vector<uint8_t> luma = DecodeGray(result.path);
    const size_t frameBytes = static_cast<size_t>(c.outWidth) * c.outHeight;
    ASSERT_EQ(luma.size(), 90 * frameBytes);
    for (int frame = 0; frame < 90; ++frame) {
      const auto mark = FrameMark::Decode(luma.data() + frame * frameBytes, c.outWidth, c.outHeight);
      ASSERT_TRUE(mark.has_value()) << frame;
      EXPECT_EQ(mark->sequence, frame);
    }
  }
}

TEST(VideoEncoderTest, RefusesWhatItCannotServe) {
  const VencH264Param record = MainRecord(4823449, 30);
  int zero = 0;

  // Another codec; another parameter index.
  EXPECT_EQ(VideoEncCreate(static_cast<VENC_CODEC_TYPE>(1)), nullptr);
  Encoder encoder(VideoEncCreate(VENC_CODEC_H264));
  ASSERT_NE(encoder, nullptr);
  EXPECT_NE(VideoEncSetParameter(encoder.get(), static_cast<VENC_INDEXTYPE>(5), &zero), 0);

  // Init before the H.264 record; then the record, and bad base settings.
  VencBaseConfig config{64, 48, 64, 48, 64, VENC_PIXEL_YUV420SP};
  EXPECT_NE(VideoEncInit(encoder.get(), &config), 0);
  VencH264Param copy = record;
  ASSERT_EQ(VideoEncSetParameter(encoder.get(), VENC_IndexParamH264Param, &copy), 0);
  VencHeaderData header{};
  EXPECT_NE(VideoEncGetParameter(encoder.get(), VENC_IndexParamH264SPSPPS, &header), 0);  // not initialised
  const VencBaseConfig refused[] = {
      {64, 48, 64, 48, 64, static_cast<VENC_PIXEL_FMT>(1)},  // another format
      {63, 48, 64, 48, 64, VENC_PIXEL_YUV420SP},               // odd input width
      {64, 47, 64, 48, 64, VENC_PIXEL_YUV420SP},               // odd input height
      {64, 48, 62, 47, 64, VENC_PIXEL_YUV420SP},               // odd output height
      {64, 48, 64, 48, 62, VENC_PIXEL_YUV420SP},               // stride below the width
  };
  for (VencBaseConfig bad : refused) EXPECT_NE(VideoEncInit(encoder.get(), &bad), 0) << bad.nInputWidth;
  ASSERT_EQ(VideoEncInit(encoder.get(), &config), 0);
  EXPECT_NE(VideoEncInit(encoder.get(), &config), 0);  // once
  EXPECT_NE(VideoEncSetParameter(encoder.get(), VENC_IndexParamH264Param, &copy), 0);  // fixed now
  ASSERT_EQ(VideoEncGetParameter(encoder.get(), VENC_IndexParamH264SPSPPS, &header), 0);
  ASSERT_GT(header.nLength, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.pBuffer), 4), std::string("\0\0\0\1", 4));

  EXPECT_EQ(VeSetSpeed(320), 0);
  EXPECT_EQ(VeGetSpeed(), 320);
}

TEST(VideoEncoderTest, PicturesOutsideOneBufferAreNotRead) {
  Encoder encoder = OpenEncoder(MainRecord(4823449, 30), 128, 96, 128, 96);
  ASSERT_NE(encoder, nullptr);
  // A buffer of 64x48 pictures, far too small for a 128x96 one.
  IonPicture small(64, 48);
  VencInputBuffer past = IonPicture(128, 96, 0).Input();  // its buffer is gone again: unregistered
  const VencInputBuffer inputs[] = {
      small.Input(),  // runs past its buffer's end
      past,           // an address no buffer holds
  };
  for (VencInputBuffer input : inputs) {
    EXPECT_NE(FlushCacheAllocInputBuffer(encoder.get(), &input), 0);
    EXPECT_NE(AddOneInputBuffer(encoder.get(), &input), 0);
    EXPECT_NE(VideoEncodeOneFrame(encoder.get()), 0);  // nothing was added
  }
  // The chroma plane in another buffer than the luma plane.
  IonPicture whole(128, 96);
  VencInputBuffer split = whole.Input();
  split.nAddrPhyC = small.region()->phys();
  EXPECT_NE(AddOneInputBuffer(encoder.get(), &split), 0);
}

// A reader that frees each unit before the next is encoded keeps the ring
// empty between units: each is stored at the ring's start, whole.
TEST(VideoEncoderTest, AnEmptiedRingStoresTheNextUnitAtItsStart) {
  Encoder encoder = OpenEncoder(MainRecord(2000000, 30), 320, 240, 320, 240);
  ASSERT_NE(encoder, nullptr);
  IonPicture picture(320, 240);
  const uint8_t* start = nullptr;
  for (int frame = 0; frame < 3; ++frame) {
    picture.Paint(static_cast<uint16_t>(frame));
    VencInputBuffer input = picture.Input();
    ASSERT_EQ(AddOneInputBuffer(encoder.get(), &input), 0);
    ASSERT_EQ(VideoEncodeOneFrame(encoder.get()), 0);
    VencInputBuffer used{};
    ASSERT_EQ(AlreadyUsedInputBuffer(encoder.get(), &used), 0);
    VencOutputBuffer output{};
    ASSERT_EQ(GetOneBitstreamFrame(encoder.get(), &output), 0);
    if (frame == 0) start = output.pData0;
    EXPECT_EQ(output.pData0, start) << frame;
    EXPECT_EQ(output.nSize1, 0u) << frame;
    ASSERT_EQ(FreeOneBitStreamFrame(encoder.get(), &output), 0);
  }
}

TEST(VideoEncoderTest, UnitsStayUntilFreedInOrderAndAFullRingFailsTheEncode) {
  // Noise at a low QP and a high rate: large units.
  Encoder encoder = OpenEncoder(MainRecord(100000000, 30), 320, 240, 320, 240);
  ASSERT_NE(encoder, nullptr);
  IonPicture picture(320, 240);
  std::vector<VencOutputBuffer> out;
  size_t bytes = 0;
  bool full = false;
  for (int frame = 0; frame < 400 && !full; ++frame) {
    picture.Paint(static_cast<uint16_t>(frame));
    VencInputBuffer input = picture.Input();
    ASSERT_EQ(AddOneInputBuffer(encoder.get(), &input), 0);
    full = VideoEncodeOneFrame(encoder.get()) != 0;
    VencInputBuffer used{};
    ASSERT_EQ(AlreadyUsedInputBuffer(encoder.get(), &used), 0);  // used up either way
    VencOutputBuffer output{};
    if (!full) {
      ASSERT_EQ(GetOneBitstreamFrame(encoder.get(), &output), 0);
      bytes += output.nSize0 + output.nSize1;
      out.push_back(output);
    }
  }
  ASSERT_TRUE(full);  // units never freed fill the ring
  EXPECT_LE(bytes, 2u * 1024 * 1024);
  EXPECT_GT(bytes + 200000, 2u * 1024 * 1024);  // and nothing else held it back
  VencOutputBuffer none{};
  EXPECT_NE(GetOneBitstreamFrame(encoder.get(), &none), 0);  // every unit was got
  ASSERT_GE(out.size(), 3u);
  EXPECT_NE(FreeOneBitStreamFrame(encoder.get(), &out[1]), 0);  // not the oldest
  EXPECT_EQ(FreeOneBitStreamFrame(encoder.get(), &out[0]), 0);
  EXPECT_EQ(FreeOneBitStreamFrame(encoder.get(), &out[1]), 0);
  EXPECT_NE(FreeOneBitStreamFrame(encoder.get(), &out[1]), 0);  // once
  // Room again: the next frame is encoded, and as an IDR frame, as the
  // dropped one may have been a reference.
  VencInputBuffer input = picture.Input();
  ASSERT_EQ(AddOneInputBuffer(encoder.get(), &input), 0);
  EXPECT_EQ(VideoEncodeOneFrame(encoder.get()), 0);
  VencOutputBuffer next{};
  ASSERT_EQ(GetOneBitstreamFrame(encoder.get(), &next), 0);
  EXPECT_NE(next.nFlag & VENC_BUFFERFLAG_KEYFRAME, 0u);
  // Uninitialised and destroyed with units out: everything is given back
  // (the leak checker sees the rest).
  EXPECT_EQ(VideoEncUnInit(encoder.get()), 0);
  EXPECT_NE(VideoEncUnInit(encoder.get()), 0);
}

TEST(VideoEncoderTest, DestroyWithUnitsAndInputsOut) {
  Encoder encoder = OpenEncoder(MainRecord(4823449, 30), 64, 48, 64, 48);
  ASSERT_NE(encoder, nullptr);
  IonPicture picture(64, 48);
  picture.Paint(1);
  VencInputBuffer input = picture.Input();
  ASSERT_EQ(AddOneInputBuffer(encoder.get(), &input), 0);
  ASSERT_EQ(VideoEncodeOneFrame(encoder.get()), 0);
  ASSERT_EQ(AddOneInputBuffer(encoder.get(), &input), 0);
  VencOutputBuffer output{};
  ASSERT_EQ(GetOneBitstreamFrame(encoder.get(), &output), 0);
  encoder.reset();  // a used input, a waiting input and a unit out
}

}  // namespace
