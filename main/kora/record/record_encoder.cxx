#include "main/kora/record/record_encoder.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/record/codec_manager.h"
#include "main/kora/record/mp4_box_reader.h"
#include "main/kora/record/mp4_streams.h"
#include "main/kora/record/record_storage.h"
#include "platform/fd_io.h"

namespace {

constexpr char kSource[] = "record_encoder.cxx";
// Fragmented MP4: a fragment per second of video, after the (empty) index,
// which is written with the first fragment, once every stream's start is
// known: its edit lists keep a stream that starts later than the video in
// its place (without them every stream would start at the file's start).
constexpr char kMovFlags[] = "frag_keyframe+empty_moov+default_base_moof+delay_moov";
constexpr AVRational kMillisecond = {1, 1000};
constexpr AVRational kAudioTimeBase = {1, 22050};
// The subtitle stream counts in 1/90000 s, finer than the video's and the
// sound's time bases: FFmpeg's MP4 muxer compares a text track's end with
// every other stream's time stamps in their own units, and a coarser text
// clock makes it end texts early with empty samples of no length, which
// throw its fragment timing off until it aborts.
constexpr AVRational kSubtitleTimeBase = {1, 90000};
constexpr int kH264Level = 31;
// How long the last text of a file shows (texts come about ten a second).
constexpr int64_t kSubtitleDurationMs = 100;
// How long the first fragment waits for the first sound packet.
constexpr int64_t kIndexWaitMs = 3000;
// "No packet written yet" for a stream's last capture time.
constexpr int64_t kNoTime = INT64_MIN;

constexpr uint32_t kFtyp = Mp4BoxType("ftyp");
constexpr uint32_t kMoov = Mp4BoxType("moov");
constexpr uint32_t kMoof = Mp4BoxType("moof");
constexpr uint32_t kMdat = Mp4BoxType("mdat");
constexpr uint32_t kMfra = Mp4BoxType("mfra");
constexpr uint32_t kFree = Mp4BoxType("free");

int64_t CaptureMs(const timeval& time) { return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_usec / 1000; }

int PacketSize(const QPacket& packet) { return packet.packet != nullptr ? packet.packet->size : 0; }

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketHolder = std::unique_ptr<AVPacket, PacketFree>;

struct DictionaryFree {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

// Header data for a stream, in a buffer FFmpeg owns (and frees with the
// stream).
// The header of a 'free' box from `offset` to the end of the file at
// `fileEnd` when it fits before `dataEnd` (8 bytes, 16 for a box past
// 4 GiB); its length, or 0 when it does not fit.
size_t FreeBoxHeader(uint64_t offset, uint64_t fileEnd, uint64_t dataEnd, uint8_t (&header)[16]) {
  const uint64_t size = fileEnd - offset;
  const size_t length = size > UINT32_MAX ? Mp4BoxReader::kLargeHeaderSize : Mp4BoxReader::kHeaderSize;
  if (offset > fileEnd || size < length || offset > dataEnd || dataEnd - offset < length) return 0;
  bytecodec::PutBe32(header, length == Mp4BoxReader::kHeaderSize ? static_cast<uint32_t>(size) : 1);
  bytecodec::PutBe32(header + 4, kFree);
  if (length == Mp4BoxReader::kLargeHeaderSize) bytecodec::PutBe64(header + 8, size);
  return length;
}

// The device's streams: the encode stage's encoders (none before it runs).
class EncodeStage : public RecordEncoder::StreamSource {
 public:
  const __video_codec_type* Video(int channel) override {
    __video_codec_type* info = nullptr;
    if (CodecManager* stage = CodecManager::Peek()) stage->GetVCodecInfo(info, channel);
    return info;
  }
  const __audio_codec_type* Audio() override {
    __audio_codec_type* info = nullptr;
    if (CodecManager* stage = CodecManager::Peek()) stage->GetACodecInfo(info);
    return info;
  }
};

}  // namespace

constexpr char RecordEncoder::kSubtitleHeader[];

// One open file. Its destructor releases what a failed Open made (the file
// is closed, nothing more is written to it); Close finishes a file properly.
struct RecordEncoder::Output {
  ~Output() {
    if (context == nullptr) return;
    if (context->pb != nullptr) avio_closep(&context->pb);
    avformat_free_context(context);
  }

  char path[kPathSize] = {};
  AVFormatContext* context = nullptr;
  AVStream* video = nullptr;
  int64_t firstVideoMs = kNoTime;  // capture time of the first video packet written
  int64_t lastVideoMs = kNoTime;   // and of the last
  int64_t videoMs = 0;            // its time in the file
  AVStream* audio = nullptr;
  int64_t lastAudioMs = kNoTime;
  int64_t audioMs = 0;
  AVStream* subtitle = nullptr;
  // The latest text, held until the next one says how long it shows.
  uint8_t subtitleText[kSubtitleSize] = {};
  size_t subtitleSize = 0;
  int64_t subtitleMs = kNoTime;
  bool indexed = false;  // the MP4's index is (about to be) in the file
  // Capture time of the video packet for which the file's end was said:
  // the recorder asks again about it for every packet of sound still due
  // to this file.
  int64_t closeToldMs = kNoTime;
  int64_t bytes = 0;     // media bytes written
  uint32_t skipped = 0;  // packets left out: not later than their stream's last
  uint32_t failed = 0;   // packets the muxer refused
};

RecordEncoder::RecordEncoder(const __recorder_type* spec, StreamSource* source)
    : mSpec(spec != nullptr ? *spec : __recorder_type{}), mFileSeconds(FileSeconds(mSpec.duration)), mSource(source) {
  if (mSource == nullptr) {
    mOwnSource = std::make_unique<EncodeStage>();
    mSource = mOwnSource.get();
  }
  OnCreate();
}

RecordEncoder::~RecordEncoder() {
  for (int channel = 0; channel < kChannels; ++channel) Close(channel);
}

int RecordEncoder::OnCreate() {
  SetClassname("RecordEncoder");
  av_log_set_level(AV_LOG_ERROR);
  return 0;
}

int RecordEncoder::FileSeconds(uint32_t durationMs) {
  switch (durationMs) {
    case 30000:
      return 30;
    case 90000:
      return 90;
    case 120000:
      return 120;
    default:
      return 60;
  }
}

bool RecordEncoder::Open(const char* path, int channel) {
  if (path == nullptr || channel < 0 || channel >= kChannels) return false;
  if (std::strlen(path) >= kPathSize) {
    DeviceDebug::Print(DeviceDebug::Red, "%s: failed to open output file (%d).\n", path, AVERROR(ENAMETOOLONG));
    return false;
  }
  Close(channel);
  mStarted[channel] = 0;
  mFrames[channel] = 0;
  mStartSecond[channel] = 0;

  auto output = std::make_unique<Output>();
  const int allocated = avformat_alloc_output_context2(&output->context, nullptr, "mp4", path);
  if (allocated < 0 || output->context == nullptr) {
    DeviceDebug::Print(DeviceDebug::Red, "%s: failed to open output file (%d).\n", path, allocated);
    return false;
  }
  if (!AddVideoStream(*output, channel)) {
    DeviceDebug::Print(DeviceDebug::Red, "%s: failed to create video stream.\n", path);
    return false;
  }
  if (channel == 0 && mSpec.voice != 0 && !AddAudioStream(*output)) {
    DeviceDebug::Print(DeviceDebug::Red, "add audio stream failure\n%s\n", "");
    DeviceDebug::Print(DeviceDebug::Red, "%s: failed to create audio stream.\n", path);
    return false;
  }
  if (channel == 0 && mSpec.drivingLog != 0 && !AddSubtitleStream(*output)) {
    DeviceDebug::Print(DeviceDebug::Red, "%s: failed to create subtitle stream.\n", path);
    return false;
  }

  AVFormatContext* context = output->context;
  av_log_set_level(AV_LOG_INFO);
  av_dump_format(context, 0, path, 1);
  av_log_set_level(AV_LOG_ERROR);

  // Written in place: a slot keeps its length and its repair block.
  AVDictionary* fileOptions = nullptr;
  av_dict_set(&fileOptions, "truncate", "0", 0);
  std::unique_ptr<AVDictionary, DictionaryFree> fileOptionsHolder;
  const int opened = avio_open2(&context->pb, path, AVIO_FLAG_WRITE, nullptr, &fileOptions);
  fileOptionsHolder.reset(fileOptions);
  if (opened < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "%s: failed to open output file.\n", path);
    return false;
  }
  // The muxer writes nothing before the first second is complete. An empty
  // 'free' box at the start says at once that the older recording behind
  // it is gone (it would otherwise pass for this one if the writer ends
  // before that), and shows a card that takes no writes.
  uint8_t placeholder[Mp4BoxReader::kHeaderSize];
  bytecodec::PutBe32(placeholder, sizeof(placeholder));
  bytecodec::PutBe32(placeholder + 4, kFree);
  avio_write(context->pb, placeholder, sizeof(placeholder));
  avio_flush(context->pb);
  if (context->pb->error < 0 || avio_seek(context->pb, 0, SEEK_SET) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "%s: failed to write header.\n", path);
    return false;
  }
  AVDictionary* muxerOptions = nullptr;
  av_dict_set(&muxerOptions, "movflags", kMovFlags, 0);
  const int headed = avformat_write_header(context, &muxerOptions);
  std::unique_ptr<AVDictionary, DictionaryFree> muxerOptionsHolder(muxerOptions);
  if (headed < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "%s: failed to write header.\n", path);
    return false;
  }
  CopyText(output->path, path);
  mOutput[channel] = std::move(output);
  return true;
}

bool RecordEncoder::AddVideoStream(Output& output, int channel) {
  const __recorder_channel_type& spec = mSpec.channel[channel];
  const __video_codec_type* info = mSource->Video(channel);
  if (info == nullptr || info->header == nullptr || info->headerLength == 0 || spec.frameRate == 0 ||
      spec.timeBaseNum == 0 || spec.frameRate > INT_MAX / 1000) {
    return false;
  }
  const Mp4Streams::H264 video{static_cast<int>(spec.outWidth),
                               static_cast<int>(spec.outHeight),
                               spec.bitRate,
                               FF_PROFILE_H264_MAIN,
                               kH264Level,
                               info->header.get(),
                               info->headerLength,
                               AVRational{static_cast<int>(spec.timeBaseNum), static_cast<int>(1000 * spec.frameRate)},
                               AVRational{static_cast<int>(spec.frameRate), static_cast<int>(spec.timeBaseNum)}};
  AVStream* stream = Mp4Streams::AddH264(output.context, video);
  if (stream == nullptr) return false;
  output.video = stream;
  return true;
}

bool RecordEncoder::AddAudioStream(Output& output) {
  const __audio_codec_type* info = mSource->Audio();
  if (info == nullptr || info->context == nullptr) return false;
  AVStream* stream = avformat_new_stream(output.context, nullptr);
  if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, info->context) < 0) return false;
  stream->time_base = kAudioTimeBase;
  output.audio = stream;
  return true;
}

bool RecordEncoder::AddSubtitleStream(Output& output) {
  AVStream* stream = Mp4Streams::AddMovText(output.context, kSubtitleHeader, kSubtitleHeaderSize, kSubtitleTimeBase);
  if (stream == nullptr) return false;
  output.subtitle = stream;
  return true;
}

bool RecordEncoder::VideoNeedClose(const QPacket* packet) {
  if (packet == nullptr) return false;
  const int channel = packet->channel;
  Output* output = channel >= 0 && channel < kChannels ? mOutput[channel].get() : nullptr;
  if (output == nullptr) {
    DeviceDebug::Print(DeviceDebug::White, "encoder_[qpkt->ch] %d\n", channel);
    return true;
  }
  if (mSpec.channels <= 0) return true;
  const bool key = packet->IsKey();
  if (key && mStarted[channel] == 0) {
    mStarted[channel] = 1;
    mStartSecond[channel] = packet->time.tv_sec;
  }
  if (output->bytes + PacketSize(*packet) > kMaxMediaBytes) return true;
  const int64_t ms = CaptureMs(packet->time);
  if (output->lastVideoMs != kNoTime && std::llabs(ms - output->lastVideoMs) >= kTimeGapMs) {
    if (std::exchange(output->closeToldMs, ms) == ms) return true;
    DeviceDebug::Print(DeviceDebug::White, "Time Error msec %ld %lld\n", static_cast<long>(ms - output->lastVideoMs),
                       static_cast<long long>(ms));
    return true;
  }
  // The file's length is only reached at a key frame: a file begins with one.
  if (!key) return false;
  if (mStartSecond[channel] + mFileSeconds <= packet->time.tv_sec) {
    if (std::exchange(output->closeToldMs, ms) == ms) return true;
    DeviceDebug::Print(DeviceDebug::White, "ch %d Start time %u End time %ld => %d sec pts %lld \n", channel,
                       static_cast<unsigned>(mStartSecond[channel]), static_cast<long>(packet->time.tv_sec),
                       static_cast<int>(packet->time.tv_sec - mStartSecond[channel]),
                       static_cast<long long>(output->videoMs));
    return true;
  }
  return output->videoMs >= mSpec.duration;
}

bool RecordEncoder::AudioNeedClose(const QPacket* packet) {
  if (packet == nullptr) return false;
  Output* output = mOutput[0].get();
  if (output == nullptr) {
    DeviceDebug::Print(DeviceDebug::White, " encoder_[0] == NULL  %s\n", "");
    return true;
  }
  if (output->audio == nullptr) return true;
  if (output->bytes + PacketSize(*packet) > kMaxMediaBytes) return true;
  const int64_t ms = CaptureMs(packet->time);
  if (output->lastAudioMs != kNoTime && std::llabs(ms - output->lastAudioMs) > kTimeGapMs) return true;
  if (mStarted[0] != 0 && mStartSecond[0] + mFileSeconds <= packet->time.tv_sec) return true;
  return output->audioMs >= mSpec.duration;
}

int RecordEncoder::WriteVideoFrame(const QPacket* packet) {
  if (packet == nullptr || packet->packet == nullptr) return AVERROR(EINVAL);
  const int channel = packet->channel;
  Output* output = channel >= 0 && channel < kChannels ? mOutput[channel].get() : nullptr;
  if (output == nullptr) return AVERROR(EINVAL);
  if (mStarted[channel] == 0) return 0;  // a file begins with a key frame
  const int64_t ms = CaptureMs(packet->time);
  if (output->lastVideoMs == kNoTime) {
    output->videoMs = ms - 1000 * mStartSecond[channel];
  } else if (ms <= output->lastVideoMs) {
    ++output->skipped;
    return 0;
  } else {
    output->videoMs += ms - output->lastVideoMs;
  }
  const bool first = output->lastVideoMs == kNoTime;
  if (first) output->firstVideoMs = ms;
  output->lastVideoMs = ms;
  output->bytes += packet->packet->size;
  if (output->subtitle != nullptr) WriteSubtitleFrame(packet, output->videoMs);
  int result = 0;
  if (packet->IsKey() && !first) result = CutFragment(*output, ms);

  // One frame: the rate's time-base numerator over the rate, in seconds.
  const __recorder_channel_type& spec = mSpec.channel[channel];
  const int64_t frame = av_rescale_q(
      1000, AVRational{static_cast<int>(spec.timeBaseNum), static_cast<int>(1000 * spec.frameRate)},
      output->video->time_base);
  const int muxed = Mux(*output, output->video, *packet->packet, output->videoMs, frame);
  if (muxed < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "video writeframe failure: %d\n", muxed);
    result = muxed;
  } else {
    ++mFrames[channel];
  }
  return result < 0 ? result : 0;
}

int RecordEncoder::CutFragment(Output& output, int64_t ms) {
  // The MP4's index (and with it the first fragment) waits for the first
  // sound packet, which says where the sound starts; a few seconds at most.
  if (!output.indexed && output.audio != nullptr && output.lastAudioMs == kNoTime &&
      ms - output.firstVideoMs < kIndexWaitMs) {
    return 0;
  }
  // Everything before this key frame goes to the muxer and ends the
  // fragment, then into the file, before the recorder's sync.
  int result = av_interleaved_write_frame(output.context, nullptr);
  if (result < 0) DeviceDebug::Print(DeviceDebug::Red, "video null packet failure: %d\n", result);
  const int cut = av_write_frame(output.context, nullptr);
  if (cut < 0) {
    KORA_ERROR_LINE(kSource, "%s: fragment not written (%d)", output.path, cut);
    if (result >= 0) result = cut;
  }
  output.indexed = true;
  avio_flush(output.context->pb);
  return result < 0 ? result : 0;
}

int RecordEncoder::WriteAudioFrame(const QPacket* packet) {
  if (packet == nullptr || packet->packet == nullptr) return AVERROR(EINVAL);
  Output* output = mOutput[0].get();
  if (output == nullptr) return AVERROR(EINVAL);
  if (output->audio == nullptr || mStarted[0] == 0) return 0;
  const int64_t ms = CaptureMs(packet->time);
  if (output->lastAudioMs == kNoTime) {
    // Sound starts in the second of the file's first key frame, on the same
    // time line as the video; earlier sound is left out.
    if (ms < 1000 * mStartSecond[0]) {
      ++output->skipped;
      return 0;
    }
    output->audioMs = ms - 1000 * mStartSecond[0];
  } else if (ms <= output->lastAudioMs) {
    ++output->skipped;
    return 0;
  } else {
    output->audioMs += ms - output->lastAudioMs;
  }
  output->lastAudioMs = ms;
  output->bytes += packet->packet->size;
  const AVCodecParameters* parameters = output->audio->codecpar;
  const int64_t duration = parameters->sample_rate > 0 && parameters->frame_size > 0
                               ? av_rescale_q(parameters->frame_size, AVRational{1, parameters->sample_rate},
                                              output->audio->time_base)
                               : 0;
  const int result = Mux(*output, output->audio, *packet->packet, output->audioMs, duration);
  if (result < 0) DeviceDebug::Print(DeviceDebug::Red, "audio writeframe failure: %d\n", result);
  return result < 0 ? result : 0;
}

int RecordEncoder::WriteSubtitleFrame(const QPacket* packet, int64_t ms) {
  if (packet == nullptr || packet->extra == nullptr || packet->extraSize == 0) return 0;
  const int channel = packet->channel;
  Output* output = channel >= 0 && channel < kChannels ? mOutput[channel].get() : nullptr;
  if (output == nullptr || output->subtitle == nullptr) return 0;
  if (output->subtitleMs != kNoTime && ms <= output->subtitleMs) {
    ++output->skipped;
    return 0;
  }
  // The text before this one shows until now.
  const int result = WriteHeldSubtitle(*output, ms);
  output->subtitleSize = std::min<size_t>(packet->extraSize, kSubtitleSize);
  std::memcpy(output->subtitleText, packet->extra.get(), output->subtitleSize);
  output->subtitleMs = ms;
  return result;
}

int RecordEncoder::WriteHeldSubtitle(Output& output, int64_t untilMs) {
  if (output.subtitleMs == kNoTime) return 0;
  const int64_t ms = output.subtitleMs;
  output.subtitleMs = kNoTime;
  PacketHolder text(av_packet_alloc());
  if (text == nullptr || av_new_packet(text.get(), static_cast<int>(output.subtitleSize)) < 0) return AVERROR(ENOMEM);
  std::memcpy(text->data, output.subtitleText, output.subtitleSize);
  text->flags |= AV_PKT_FLAG_KEY;
  const AVRational base = output.subtitle->time_base;
  const int result = Mux(output, output.subtitle, *text, ms,
                         av_rescale_q(untilMs, kMillisecond, base) - av_rescale_q(ms, kMillisecond, base));
  if (result < 0) DeviceDebug::Print(DeviceDebug::Red, "subtitle writeframe failure: %d\n%s\n", result, "");
  return result;
}

int RecordEncoder::Mux(Output& output, AVStream* stream, const AVPacket& packet, int64_t ms, int64_t duration) {
  // The muxer takes the reference it is given: the queues' packet stays as
  // it is (other queues share it).
  PacketHolder muxed(av_packet_alloc());
  if (muxed == nullptr) return AVERROR(ENOMEM);
  int result = av_packet_ref(muxed.get(), &packet);
  if (result < 0) return result;
  muxed->stream_index = stream->index;
  muxed->pts = muxed->dts = av_rescale_q(ms, kMillisecond, stream->time_base);
  muxed->duration = duration;
  muxed->pos = -1;
  result = av_interleaved_write_frame(output.context, muxed.get());
  if (result < 0) ++output.failed;
  return result;
}

int RecordEncoder::Close(int channel) {
  if (channel < 0 || channel >= kChannels || mOutput[channel] == nullptr) return 0;
  std::unique_ptr<Output> output = std::move(mOutput[channel]);
  AVFormatContext* context = output->context;
  int result = 0;
  if (output->subtitle != nullptr) WriteHeldSubtitle(*output, output->subtitleMs + kSubtitleDurationMs);
  const int trailer = av_write_trailer(context);
  if (trailer < 0) {
    KORA_ERROR_LINE(kSource, "%s: trailer not written (%d)", output->path, trailer);
    result = trailer;
  }
  const int64_t length = avio_tell(context->pb);
  const int closed = avio_closep(&context->pb);
  if (closed < 0 && result == 0) result = closed;
  // A slot goes on past the file: its older bytes are covered by a 'free'
  // box (and a file whose trailer failed is ended at its last fragment).
  if (Seal(output->path) < 0 && result == 0) result = -1;
  DeviceDebug::Print(DeviceDebug::White, "%d:complete:(%s) length: %lld KByte vframe %d%s\n", channel, output->path,
                     static_cast<long long>(length / 1024), mFrames[channel], "");
  mStarted[channel] = 0;
  mStartSecond[channel] = 0;
  mFrames[channel] = 0;
  return result;
}

bool RecordEncoder::IsClose() const {
  return std::none_of(std::begin(mOutput), std::end(mOutput), [](const auto& output) { return output != nullptr; });
}

int RecordEncoder::Seal(const char* path) {
  if (path == nullptr) return -1;
  UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
  struct stat status;
  if (!fd.valid() || fstat(fd.get(), &status) != 0 || status.st_size <= 0) return -1;
  const uint64_t fileEnd = static_cast<uint64_t>(status.st_size);
  // A slot's recording ends before its repair block.
  const uint64_t dataEnd = fileEnd == RecordStorage::kSlotFileSize ? RecordStorage::kRepairBlockOffset : fileEnd;

  Mp4BoxReader reader(fd.get(), dataEnd);
  Mp4Box box;
  if (!reader.Next(box) || box.type != kFtyp || !reader.Next(box) || box.type != kMoov) return -1;
  uint64_t lastPairEnd = 0;
  uint64_t pairEndBefore = 0;
  int pairs = 0;
  uint32_t sequence = 0;
  while (reader.Next(box) && box.type == kMoof) {
    uint32_t number = 0;
    Mp4Box data;
    if (!reader.FragmentSequence(box, number) || (pairs > 0 && number != sequence + 1) || !reader.Next(data) ||
        data.type != kMdat) {
      break;
    }
    pairEndBefore = lastPairEnd;
    lastPairEnd = data.end();
    sequence = number;
    ++pairs;
  }
  if (pairs == 0) return -1;

  // What follows the fragments, read up to the file's end.
  Mp4BoxReader tail(fd.get(), fileEnd, lastPairEnd);
  Mp4Box next;
  const bool hasNext = tail.Next(next);
  // Whole as it is: the file ends with its last fragment, or a 'free' box
  // (Seal's own) covers the rest.
  if (lastPairEnd == fileEnd || (hasNext && next.type == kFree && next.end() == fileEnd)) return 1;
  uint64_t keep = 0;
  uint8_t header[Mp4BoxReader::kLargeHeaderSize];
  if (hasNext && next.type == kMfra && next.end() <= dataEnd) {
    // The trailer was written: the file is whole up to it.
    Mp4Box after;
    if (next.end() == fileEnd || (tail.Next(after) && after.type == kFree && after.end() == fileEnd)) return 1;
    keep = FreeBoxHeader(next.end(), fileEnd, dataEnd, header) != 0 ? next.end() : lastPairEnd;
  } else {
    // Cut: the last pair may be partly written (its sizes were, its data
    // perhaps not), so it goes too.
    if (pairs < 2) return -1;
    keep = pairEndBefore;
  }
  const size_t length = FreeBoxHeader(keep, fileEnd, dataEnd, header);
  if (length == 0) return -1;
  if (lseek(fd.get(), static_cast<off_t>(keep), SEEK_SET) != static_cast<off_t>(keep) ||
      !WriteFully(fd.get(), header, length)) {
    KORA_ERROR_LINE(kSource, "%s: not sealed (%s)", path, std::strerror(errno));
    return -1;
  }
  return 0;
}
