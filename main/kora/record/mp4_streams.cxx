/*
 * Builds the stream parameters of this system's MP4 files: each Add creates a stream in the given
 * context, fills its codec fields and time base, and stores the codec's setup bytes as extradata
 * through SetExtradata. AddAac derives those bytes itself; H.264 and mov_text take them from the
 * caller.
 */
#include "main/kora/record/mp4_streams.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace {

// The sampling frequency indexes of MPEG-4 audio.
constexpr int kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
constexpr int kAacLowComplexity = 2;

}  // namespace

// Any old extradata is freed first. The size is set only after the allocation succeeds, so a
// failure leaves null and 0.
bool Mp4Streams::SetExtradata(AVCodecParameters* parameters, const void* data, size_t size) {
  av_freep(&parameters->extradata);
  parameters->extradata_size = 0;
  // av_mallocz zeroes the padding FFmpeg reads past the data. A size of 0 still gets a padded
  // buffer.
  parameters->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (parameters->extradata == nullptr) return false;
  if (size > 0) std::memcpy(parameters->extradata, data, size);
  parameters->extradata_size = static_cast<int>(size);
  return true;
}

AVStream* Mp4Streams::AddH264(AVFormatContext* context, const H264& video) {
  // A stream without SPS/PPS is refused, since its avcC box could not be built.
  if (video.header == nullptr || video.headerLength == 0) return nullptr;
  AVStream* stream = avformat_new_stream(context, nullptr);
  if (stream == nullptr) return nullptr;
  AVCodecParameters* parameters = stream->codecpar;
  parameters->codec_type = AVMEDIA_TYPE_VIDEO;
  parameters->codec_id = AV_CODEC_ID_H264;
  parameters->width = video.width;
  parameters->height = video.height;
  parameters->bit_rate = video.bitRate;
  parameters->profile = video.profile;
  parameters->level = video.level;
  // The encoder's own SPS and PPS: the muxer builds the stream's avcC box
  // from them.
  if (!SetExtradata(parameters, video.header, video.headerLength)) return nullptr;
  stream->time_base = video.timeBase;
  stream->avg_frame_rate = video.frameRate;
  return stream;
}

AVStream* Mp4Streams::AddAac(AVFormatContext* context, const Aac& audio) {
  int rateIndex = -1;
  // Finds the table index of the rate. A rate not in the table keeps -1 and is refused.
  for (size_t i = 0; i < sizeof(kAacRates) / sizeof(kAacRates[0]); ++i) {
    if (kAacRates[i] == audio.sampleRate) rateIndex = static_cast<int>(i);
  }
  // 1 to 7 are the channel configurations that the config's 4-bit field can name.
  if (rateIndex < 0 || audio.channels < 1 || audio.channels > 7) return nullptr;
  AVStream* stream = avformat_new_stream(context, nullptr);
  if (stream == nullptr) return nullptr;
  AVCodecParameters* parameters = stream->codecpar;
  parameters->codec_type = AVMEDIA_TYPE_AUDIO;
  parameters->codec_id = AV_CODEC_ID_AAC;
  parameters->format = AV_SAMPLE_FMT_FLTP;
  parameters->sample_rate = audio.sampleRate;
  av_channel_layout_default(&parameters->ch_layout, audio.channels);
  parameters->bit_rate = audio.bitRate;
  parameters->frame_size = audio.frameSize;
  // Bits: 5-bit object type, 4-bit rate index, 4-bit channel configuration, 3 zero bits. Example:
  // 48000 Hz stereo gives 2<<11 | 3<<7 | 2<<3 = 0x1190, stored big-endian as 0x11 0x90.
  const uint16_t config = static_cast<uint16_t>((kAacLowComplexity << 11) | (rateIndex << 7) | (audio.channels << 3));
  const uint8_t specific[2] = {static_cast<uint8_t>(config >> 8), static_cast<uint8_t>(config & 0xFF)};
  if (!SetExtradata(parameters, specific, sizeof(specific))) return nullptr;
  stream->time_base = audio.timeBase;
  return stream;
}

AVStream* Mp4Streams::AddMovText(AVFormatContext* context, const void* header, size_t headerLength,
                                 AVRational timeBase) {
  AVStream* stream = avformat_new_stream(context, nullptr);
  if (stream == nullptr) return nullptr;
  stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  stream->codecpar->codec_id = AV_CODEC_ID_MOV_TEXT;
  // An empty header still gets a padded, zero-size extradata buffer.
  if (!SetExtradata(stream->codecpar, header, headerLength)) return nullptr;
  stream->time_base = timeBase;
  return stream;
}
