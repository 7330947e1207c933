/*
 * Decodes a recording's video into the replay ring buffer. Open opens the file and the video
 * decoder, and audio if it can; the file is required to have video. Each Read call does one step:
 * it takes a picture the decoder already holds, or reads one packet and feeds it, scaling each
 * picture to NV12 at the replay size into mPicture before RecordRBuffer::Put. All FFmpeg state
 * sits in Record, which Close frees and resets to its defaults.
 */
#include "main/kora/record/record_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "main/kora/base/error_line.h"
#include "main/kora/record/record_rbuffer.h"
#include "main/kora/base/text_copy.h"

namespace {

constexpr char kSourceName[] = "record_decoder.cxx";

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace

struct RecordDecoder::Record {
  char path[128] = {};
  AVFormatContext* format = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  AVCodecContext* videoContext = nullptr;
  AVStream* videoStream = nullptr;
  int videoIndex = -1;
  int width = 0;
  int height = 0;
  int pixelFormat = AV_PIX_FMT_NONE;
  AVCodecContext* audioContext = nullptr;
  AVStream* audioStream = nullptr;
  int audioIndex = -1;
  SwsContext* scaler = nullptr;
  // Set once the file has no more packets: the decoder is being drained.
  bool draining = false;
  // The code Read returns once the decoder is drained: end of file, or the read error that stopped
  // reading.
  int endCode = AVERROR_EOF;
};

RecordDecoder::RecordDecoder() {
  SetClassname("record_decoder.cxx");
  OnCreate();
}

RecordDecoder::~RecordDecoder() { OnDestroy(); }

int RecordDecoder::OnCreate() {
  mRecord = std::make_unique<Record>();
  // One picture buffer, reused for each picture before it is put into the ring.
  mPicture.reset(new uint8_t[kPictureSize]());
  return 0;
}

void RecordDecoder::OnDestroy() {
  Close();
  mRecord.reset();
  mPicture.reset();
}

bool RecordDecoder::opened() const { return mRecord != nullptr && mRecord->format != nullptr; }

void RecordDecoder::Close() {
  if (mRecord == nullptr) return;
  Record& r = *mRecord;
  avcodec_free_context(&r.videoContext);
  avcodec_free_context(&r.audioContext);
  avformat_close_input(&r.format);
  av_frame_free(&r.frame);
  av_packet_free(&r.packet);
  sws_freeContext(r.scaler);
  // Resets the indexes to -1 and clears the draining state, so the next Open starts clean.
  // sws_freeContext accepts a null scaler.
  r = Record();
}

int RecordDecoder::OpenCodec(int& index, int type) {
  Record& r = *mRecord;
  const AVMediaType mediaType = static_cast<AVMediaType>(type);
  const char* typeName = av_get_media_type_string(mediaType);
  // Returns a negative AVERROR code when there is no such stream. `index` and the context fields
  // change only on success.
  const int found = av_find_best_stream(r.format, mediaType, -1, -1, nullptr, 0);
  if (found < 0) {
    KORA_ERROR_LINE(kSourceName, "could not find %s stream in input file '%s'", typeName, r.path);
    return found;
  }
  AVStream* stream = r.format->streams[found];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    KORA_ERROR_LINE(kSourceName, "Failed to find %s codec\n", typeName);
    return AVERROR(EINVAL);
  }
  AVCodecContext* context = avcodec_alloc_context3(codec);
  int result = context == nullptr ? AVERROR(ENOMEM) : avcodec_parameters_to_context(context, stream->codecpar);
  if (result >= 0) result = avcodec_open2(context, codec, nullptr);
  if (result < 0) {
    KORA_ERROR_LINE(kSourceName, "Failed to open %s codec\n", typeName);
    avcodec_free_context(&context);
    return result;
  }
  index = found;
  if (mediaType == AVMEDIA_TYPE_VIDEO) {
    r.videoContext = context;
    r.videoStream = stream;
  } else {
    r.audioContext = context;
    r.audioStream = stream;
  }
  return 0;
}

bool RecordDecoder::Open(const char* path) {
  if (mRecord == nullptr) return false;
  // Opening a new file first frees the previous one.
  Close();
  Record& r = *mRecord;
  CopyText(r.path, path);
  int result = avformat_open_input(&r.format, path, nullptr, nullptr);
  if (result < 0) {
    KORA_ERROR_LINE(kSourceName, "could not open source file %s", path);
    KORA_ERROR_LINE(kSourceName, "%s", ErrorText(result).c_str());
    r.format = nullptr;
    return false;
  }
  if (avformat_find_stream_info(r.format, nullptr) < 0) {
    KORA_ERROR_LINE(kSourceName, "could not find stream information");
    Close();
    return false;
  }
  if (OpenCodec(r.videoIndex, AVMEDIA_TYPE_VIDEO) != 0) {
    Close();
    return false;
  }
  r.width = r.videoContext->width;
  r.height = r.videoContext->height;
  r.pixelFormat = r.videoContext->pix_fmt;
  if (r.width <= 0 || r.height <= 0) {
    KORA_ERROR_LINE(kSourceName, "could not allocate raw video buffer res: %d", AVERROR(EINVAL));
    Close();
    return false;
  }
  // A recording without sound plays as well.
  OpenCodec(r.audioIndex, AVMEDIA_TYPE_AUDIO);
  av_dump_format(r.format, 0, path, 0);
  r.frame = av_frame_alloc();
  r.packet = av_packet_alloc();
  if (r.frame == nullptr || r.packet == nullptr) {
    KORA_ERROR_LINE(kSourceName, "could not allocate frame");
    Close();
    return false;
  }
  return true;
}

RecordDecoder::Take RecordDecoder::TakePicture(RecordRBuffer* ring) {
  Record& r = *mRecord;
  const int result = avcodec_receive_frame(r.videoContext, r.frame);
  if (result == AVERROR(EAGAIN)) return Take::kNone;
  if (result == AVERROR_EOF) return Take::kDrained;
  if (result < 0) return Take::kError;

  // The picture as NV12 at the replay size, whatever the recording's.
  AVFrame* frame = r.frame;
  // Reuses the scaler while the frame's size and format stay the same, and builds a new one when
  // they change.
  r.scaler = sws_getCachedContext(r.scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                  kWidth, kHeight, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (r.scaler == nullptr) {
    av_frame_unref(frame);
    return Take::kError;
  }
  // NV12 layout: a luma plane of kWidth × kHeight bytes, then one interleaved chroma plane with
  // the same stride.
  uint8_t* planes[4] = {mPicture.get(), mPicture.get() + kWidth * kHeight, nullptr, nullptr};
  const int strides[4] = {kWidth, kWidth, 0, 0};
  sws_scale(r.scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);

  // Milliseconds from the file's first picture, truncated.
  int64_t stamp = frame->best_effort_timestamp;
  if (stamp == AV_NOPTS_VALUE) stamp = 0;
  // Example: best effort 135000, start 0 and time base 1/90000 give 135000 × 1000 / 90000 = 1500
  // ms.
  if (r.videoStream->start_time != AV_NOPTS_VALUE) stamp -= r.videoStream->start_time;
  const AVRational base = r.videoStream->time_base;
  // A stream without a usable time base (a broken file) plays at once.
  int64_t milliseconds = 0;
  if (stamp > 0 && base.num > 0 && base.den > 0) {
    milliseconds = av_rescale_rnd(stamp, 1000LL * base.num, base.den, AV_ROUND_DOWN);
  }
  timeval time{};
  // The millisecond count travels in tv_usec, clamped to 0 to INT32_MAX.
  time.tv_usec = static_cast<suseconds_t>(std::clamp<int64_t>(milliseconds, 0, INT32_MAX));
  av_frame_unref(frame);
  ring->Put(mPicture.get(), time);
  return Take::kStored;
}

// Returns 1 when there was progress or nothing to do yet, 0 after a decode error in this step, and
// a negative code once the file is finished.
int RecordDecoder::Read(RecordRBuffer* ring) {
  if (!opened() || ring == nullptr) return AVERROR(EINVAL);
  Record& r = *mRecord;
  // Nothing is taken while the ring has no room for a picture.
  if (ring->Full()) return 1;

  // Pictures the decoder still holds come first.
  switch (TakePicture(ring)) {
    case Take::kStored:
      return 1;
    case Take::kDrained:
      return r.endCode;
    case Take::kError:
      return 0;
    case Take::kNone:
      break;
  }
  // Once draining, a decoder with nothing to give again means the end.
  if (r.draining) return r.endCode;

  int result = av_read_frame(r.format, r.packet);
  if (result < 0) {
    KORA_ERROR_LINE(kSourceName, "error decoding video frame rs: %d (%s)\n", result, ErrorText(result).c_str());
    r.endCode = result;
    r.draining = true;
    // A null packet puts the decoder into draining, so it gives out the pictures it still holds.
    // Later calls take them until it reports EOF.
    avcodec_send_packet(r.videoContext, nullptr);
    return TakePicture(ring) == Take::kStored ? 1 : r.endCode;
  }
  // Packets of other streams, audio included, are discarded. The caller just calls again.
  if (r.packet->stream_index != r.videoIndex) {
    av_packet_unref(r.packet);
    return 1;
  }
  result = avcodec_send_packet(r.videoContext, r.packet);
  av_packet_unref(r.packet);
  if (result < 0) return 0;
  // EAGAIN (the decoder needs more packets) still counts as progress.
  return TakePicture(ring) == Take::kError ? 0 : 1;
}
