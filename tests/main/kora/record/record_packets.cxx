/*
 * Builds encoded test packets and feeds them to an MP4 writer. VideoPackets copies a shifting
 * slice of a precomputed noise buffer into one picture, encodes it through the hardware encoder
 * interface, and puts the SPS/PPS header in front of each key frame. AudioPackets encodes a
 * continuous 440 Hz tone with libavcodec's AAC encoder. Recording merges both streams into one
 * vector ordered by capture time. WriteRecording then replays that vector into a RecordEncoder and
 * stops where the writer says the next file begins.
 */
#include "tests/main/kora/record/record_packets.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "platform/video_encoder.h"
#include "tests/support/test_root.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

__recorder_type RecordTestSpec(uint32_t width, uint32_t height, uint32_t durationMs, uint8_t voice,
                               uint8_t drivingLog) {
  __recorder_type spec{};
  spec.kind = RECORD_KIND_NORMAL;
  // Every entry of spec.channel gets the same values, so channel 0 and 1 read alike, while
  // channels says only one is in use.
  for (__recorder_channel_type& channel : spec.channel) channel = {width, height, width, height, 4823449, 30, 1};
  spec.channels = 1;
  spec.duration = durationMs;
  spec.voice = voice;
  spec.drivingLog = drivingLog;
  return spec;
}

std::string RecordTestPath(const std::string& name) {
  // Static, so the whole process shares one root, made on the first call.
  static TestRoot root;  // removed when the process exits
  std::filesystem::create_directories(root.Path("/tmp/rec"));
  return root.Path("/tmp/rec/" + name);
}

// Example: ms = -1500 gives seconds = -2 and tv_usec = 500000, which is {second - 2, 0.5 s}; ms =
// 1500 gives {second + 1, 500000}.
timeval At(long second, long ms) {
  // Floor division: times before `second` too.
  const long seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return timeval{second + seconds, (ms - 1000 * seconds) * 1000};
}

long CaptureMsAfter(long second, const QPacket& packet) {
  // Inverse of At; tv_usec / 1000 drops any part below a millisecond.
  return (packet.time.tv_sec - second) * 1000 + packet.time.tv_usec / 1000;
}

std::vector<RecordedPacket> Recording(VideoPackets& video, AudioPackets* audio, long second, const Feed& feed) {
  std::vector<RecordedPacket> packets;
  long frame = 0;
  long block = 0;
  long lastSecond = LONG_MIN;
  for (;;) {
    // Integer milliseconds: frame 1 is at fromMs + 33 and frame 2 at fromMs + 66. Audio block 1
    // lands at audioFromMs + 46 (1024000 / 22050 truncated).
    const long videoMs = feed.fromMs + frame * 1000 / 30;
    // With no sound, audioMs is LONG_MAX, so video is always chosen and the loop stops on video
    // alone.
    const long audioMs = feed.audioFromMs < 0 || audio == nullptr ? LONG_MAX : feed.audioFromMs + block * 1024000 / 22050;
    if (std::min(videoMs, audioMs) >= feed.toMs) return packets;
    QPacketPtr packet;
    // When the two times are equal, the video frame goes first.
    const bool isAudio = videoMs > audioMs;
    if (!isAudio) {
      // Floor second, so -1 ms is second -1. A change of second forces a key frame, and because
      // lastSecond starts at LONG_MIN the first frame is always key.
      const long videoSecond = videoMs >= 0 ? videoMs / 1000 : -1 - (-videoMs - 1) / 1000;
      packet = video.Next(At(second, videoMs), videoSecond != lastSecond, feed.channel);
      // Only front-channel frames 0, 3, 6, … carry the subtitle text holding the frame number.
      if (packet != nullptr && feed.channel == 0 && frame % 3 == 0) {
        const std::string text = "{\n    \"SPEED\" : " + std::to_string(frame) + "\n}";
        packet->SetExtra(text.data(), static_cast<uint32_t>(text.size()));
      }
      lastSecond = videoSecond;
      ++frame;
    } else {
      packet = audio->Next(At(second, audioMs));
      ++block;
    }
    // A single encoder failure throws away the whole recording.
    if (packet == nullptr) return {};
    packets.push_back({std::move(packet), isAudio});
  }
}

size_t WriteRecording(RecordEncoder& writer, const std::vector<RecordedPacket>& packets) {
  for (size_t i = 0; i < packets.size(); ++i) {
    const QPacket* packet = packets[i].packet.get();
    // The writer is asked before each write, so the returned index is the first packet the next
    // file must start with.
    if (packets[i].audio ? writer.AudioNeedClose(packet) : writer.VideoNeedClose(packet)) return i;
    if ((packets[i].audio ? writer.WriteAudioFrame(packet) : writer.WriteVideoFrame(packet)) != 0) return RecordingFailed;
  }
  return packets.size();
}


VideoPackets::VideoPackets(int width, int height, int bitRate, int grain) : mWidth(width), mHeight(height) {
  // YUV 4:2:0 size; 320x240 gives 115200 bytes.
  const size_t bytes = static_cast<size_t>(width) * height * 3 / 2;
  mPicture = IonRegistry::Instance().Allocate(bytes);
  VideoEncoder* encoder = VideoEncCreate(VENC_CODEC_H264);
  if (mPicture == nullptr || encoder == nullptr) {
    VideoEncDestroy(encoder);
    return;
  }
  // Noise in squares of grain x grain samples.
  mNoise.resize(2 * bytes);
  const size_t cells = static_cast<size_t>(std::max(grain, 1));
  for (size_t i = 0; i < mNoise.size(); ++i) {
    // Every sample in the same grain x grain square gets the same cell number, hence the same
    // value; hash >> 25 is 0..127, so samples lie in 64..191.
    const uint32_t cell = static_cast<uint32_t>((i / static_cast<size_t>(width) / cells) * 65599u +
                                                (i % static_cast<size_t>(width)) / cells);
    const uint32_t hash = (cell ^ 0x9E3779B9u) * 2654435761u;
    mNoise[i] = static_cast<uint8_t>(64 + (hash >> 25));
  }
  // As the encode stage sets it up, with keys only where asked.
  VencH264Param record{};
  record.sProfileLevel = {77, 31};
  record.bEntropyCodingCABAC = 1;
  record.sQPrange = {45, 10};
  record.nFramerate = 30;
  record.nBitrate = bitRate;
  // This interval is never reached in a test, so key frames come only from the forced request in
  // Next.
  record.nMaxKeyInterval = 100000;
  record.nCodingMode = 0;
  int zero = 0;
  VencBaseConfig config{static_cast<uint32_t>(width),  static_cast<uint32_t>(height), static_cast<uint32_t>(width),
                        static_cast<uint32_t>(height), static_cast<uint32_t>(width),  VENC_PIXEL_YUV420SP};
  VencHeaderData header{};
  // On any failure mEncoder stays null, ok() is false and Next returns null.
  if (VideoEncSetParameter(encoder, VENC_IndexParamH264Param, &record) != 0 ||
      VideoEncSetParameter(encoder, VENC_IndexParamReserved3, &zero) != 0 ||
      VideoEncSetParameter(encoder, VENC_IndexParamReserved4, &zero) != 0 || VideoEncInit(encoder, &config) != 0 ||
      VideoEncGetParameter(encoder, VENC_IndexParamH264SPSPPS, &header) != 0) {
    VideoEncDestroy(encoder);
    return;
  }
  mInfo.inWidth = mInfo.outWidth = static_cast<uint32_t>(width);
  mInfo.inHeight = mInfo.outHeight = static_cast<uint32_t>(height);
  mInfo.timeBaseNum = 1;
  mInfo.frameRate = 30;
  mInfo.headerLength = header.nLength;
  // The header bytes are copied so that info() and Header() do not depend on the encoder's buffer.
  mInfo.header = std::make_unique<uint8_t[]>(header.nLength);
  std::memcpy(mInfo.header.get(), header.pBuffer, header.nLength);
  mEncoder = encoder;
}

VideoPackets::~VideoPackets() {
  VideoEncDestroy(mEncoder);
  if (mPicture != nullptr) IonRegistry::Instance().Release(mPicture->phys());
}

std::string VideoPackets::Header() const {
  return std::string(reinterpret_cast<const char*>(mInfo.header.get()), mInfo.headerLength);
}

QPacketPtr VideoPackets::Next(const timeval& time, bool key, int channel) {
  if (mEncoder == nullptr) return nullptr;
  // Another stretch of noise each frame: units of about the asked rate.
  uint8_t* luma = mPicture->data();
  const size_t bytes = mNoise.size() / 2;
  // Start offset (mCount * 7919) % bytes, e.g. 7919 on the second frame at 320x240; the copy fills
  // luma and chroma alike.
  std::memcpy(luma, mNoise.data() + (static_cast<size_t>(mCount) * 7919u) % bytes, bytes);
  ++mCount;
  int one = 1;
  if (key) VideoEncSetParameter(mEncoder, VENC_IndexParamForceKeyFrame, &one);
  VencInputBuffer input{};
  input.nAddrPhyY = mPicture->phys();
  // The chroma plane follows the luma plane, width * height bytes in, in both physical and virtual
  // addresses.
  input.nAddrPhyC = mPicture->phys() + static_cast<uint32_t>(mWidth * mHeight);
  input.pAddrVirY = luma;
  input.pAddrVirC = luma + static_cast<size_t>(mWidth) * mHeight;
  VencInputBuffer used{};
  VencOutputBuffer output{};
  if (FlushCacheAllocInputBuffer(mEncoder, &input) != 0 || AddOneInputBuffer(mEncoder, &input) != 0) return nullptr;
  const bool encoded = VideoEncodeOneFrame(mEncoder) == 0;
  // Called whether or not encoding succeeded.
  AlreadyUsedInputBuffer(mEncoder, &used);
  if (!encoded || GetOneBitstreamFrame(mEncoder, &output) != 0) return nullptr;
  const bool isKey = (output.nFlag & VENC_BUFFERFLAG_KEYFRAME) != 0;
  std::string unit;
  if (isKey) unit = Header();
  unit.append(reinterpret_cast<const char*>(output.pData0), output.nSize0);
  // The frame may arrive in two pieces; both are appended in order.
  if (output.nSize1 > 0) unit.append(reinterpret_cast<const char*>(output.pData1), output.nSize1);
  // Released only after its bytes are copied into unit.
  FreeOneBitStreamFrame(mEncoder, &output);
  return QPacket::FromBytes(unit.data(), static_cast<int>(unit.size()), isKey, time, channel);
}

AudioPackets::AudioPackets() {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (context == nullptr) return;
  context->sample_rate = 22050;
  av_channel_layout_default(&context->ch_layout, 1);
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->time_base = AVRational{1, 22050};
  context->bit_rate = 64000;
  // The codec configuration goes into the context's global header instead of the packets.
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return;
  }
  mInfo.context = context;
  mInfo.frame = av_frame_alloc();
  if (mInfo.frame == nullptr) return;
  mInfo.frame->nb_samples = context->frame_size;
  mInfo.frame->format = context->sample_fmt;
  av_channel_layout_copy(&mInfo.frame->ch_layout, &context->ch_layout);
  // If the sample buffer fails, the frame is freed to null, so ok() reports false.
  if (av_frame_get_buffer(mInfo.frame, 0) < 0) av_frame_free(&mInfo.frame);
  mInfo.frameBytes = context->frame_size * 2;
}

bool AudioPackets::Send() {
  AVFrame* frame = mInfo.frame;
  if (av_frame_make_writable(frame) < 0) return false;
  float* samples = reinterpret_cast<float*>(frame->data[0]);
  for (int i = 0; i < frame->nb_samples; ++i) {
    // The phase is carried by mSamples, so the tone runs on without a break across blocks.
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(mSamples + i) / 22050));
  }
  // pts counts samples, matching the 1/22050 time base.
  frame->pts = mSamples;
  mSamples += frame->nb_samples;
  return avcodec_send_frame(mInfo.context, frame) >= 0;
}

QPacketPtr AudioPackets::Next(const timeval& time) {
  if (!ok()) return nullptr;
  auto result = std::make_shared<QPacket>();
  if (result->packet == nullptr) return nullptr;
  // The encoder holds back its first blocks: blocks go in until one comes out.
  for (int tries = 0; tries < 8; ++tries) {
    if (!Send()) return nullptr;
    const int received = avcodec_receive_packet(mInfo.context, result->packet);
    if (received == 0) {
      // Every AAC packet is marked as a key packet.
      result->packet->flags |= AV_PKT_FLAG_KEY;
      result->time = time;
      result->channel = 0;
      return result;
    }
    if (received != AVERROR(EAGAIN)) return nullptr;
  }
  return nullptr;
}
