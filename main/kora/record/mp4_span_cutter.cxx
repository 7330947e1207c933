/*
 * Copies a time span of a recording into a new MP4 with libavformat, without decoding. Cut opens
 * the source and hands it to CutInto, which builds an output with one stream per copied input
 * stream, writes its header, seeks, runs a PieceWriter over the packets and writes the trailer.
 * PieceWriter picks the first packet, shifts time stamps so the piece starts at 0, stops each
 * stream past the end and counts what it wrote. Every FFmpeg object is held by a unique_ptr with
 * its own deleter, so each early return frees it.
 */
#include "main/kora/record/mp4_span_cutter.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <unistd.h>

#include <memory>
#include <vector>

#include "main/kora/base/device_debug.h"

namespace {

// Closes the input and frees the context.
struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
// Output contexts are not opened with avformat_open_input: the file opened by avio_open is closed
// first (only if it got that far), then the context is freed.
struct OutputCloser {
  void operator()(AVFormatContext* context) const {
    if (context->pb != nullptr) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Data and attachment streams are left out; their map entry stays -1.
bool Copied(AVMediaType type) {
  return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE;
}

// A packet's decoding time (its presentation time when it has none) in
// microseconds of the file.
int64_t TimeOf(const AVPacket& packet, const AVStream& stream) {
  // Example: dts 90000 in a 1/90000 time base gives 1,000,000 µs.
  const int64_t stamp = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
  if (stamp == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  return av_rescale_q(stamp, stream.time_base, AV_TIME_BASE_Q);
}

// The packet loop of one cut: which streams go out, where the piece starts
// and ends, and the time stamps moved to the piece's start.
class PieceWriter {
 public:
  // mVideo becomes the first mapped video stream. With none, the piece starts at the first stamped
  // packet of any mapped stream.
  PieceWriter(AVFormatContext& input, AVFormatContext& output, std::vector<int> map, int64_t endUs)
      : mInput(input), mOutput(output), mMap(std::move(map)), mEndUs(endUs), mDone(mMap.size(), false) {
    for (size_t i = 0; i < mMap.size(); ++i) {
      if (mMap[i] >= 0 && input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && mVideo < 0) {
        mVideo = static_cast<int>(i);
      }
    }
  }

  // Copies the packets; false on a read or write failure (logged).
  bool Run() {
    Packet packet(av_packet_alloc());
    if (!packet) return false;
    for (;;) {
      // The packet is unreferenced after each Take, so one allocation serves the whole loop.
      // Without an end time no stream is ever marked done, so the loop runs to end of file.
      const int read = av_read_frame(&mInput, packet.get());
      if (read == AVERROR_EOF) return true;
      if (read < 0) {
        DeviceDebug::Print(DeviceDebug::Red, "Read Fail%s\n", "");
        return false;
      }
      const bool ok = Take(*packet);
      av_packet_unref(packet.get());
      if (!ok) return false;
      if (AllDone()) return true;
    }
  }

  int written() const { return mWritten; }

 private:
  bool Take(AVPacket& packet) {
    const int index = packet.stream_index;
    // Packets of unmapped or finished streams are skipped, not errors.
    if (index < 0 || static_cast<size_t>(index) >= mMap.size() || mMap[index] < 0 || mDone[index]) return true;
    const AVStream& in = *mInput.streams[index];
    const int64_t time = TimeOf(packet, in);
    if (time == AV_NOPTS_VALUE) return true;
    // The first accepted packet fixes mOffsetUs, the point that becomes time 0 for every stream.
    if (mOffsetUs == AV_NOPTS_VALUE) {
      // The piece opens with a picture that decodes on its own.
      if (mVideo >= 0 && (index != mVideo || (packet.flags & AV_PKT_FLAG_KEY) == 0)) return true;
      mOffsetUs = time;
    }
    // Drops packets of other streams stamped before that key frame, such as sound read just after
    // the seek.
    if (time < mOffsetUs) return true;
    const int64_t shown =
        packet.pts != AV_NOPTS_VALUE ? av_rescale_q(packet.pts, in.time_base, AV_TIME_BASE_Q) : time;
    // The end test uses the presentation time, so a stream ends at its first packet shown after
    // the end. Later packets of that stream are dropped.
    if (mEndUs != AV_NOPTS_VALUE && shown > mEndUs) {
      mDone[index] = true;
      return true;
    }
    // Example: mOffsetUs 12,000,000 in a 1/90000 base is 1,080,000 ticks, so pts 1,089,000 becomes
    // 9,000.
    const int64_t offset = av_rescale_q(mOffsetUs, AV_TIME_BASE_Q, in.time_base);
    if (packet.pts != AV_NOPTS_VALUE) packet.pts -= offset;
    if (packet.dts != AV_NOPTS_VALUE) packet.dts -= offset;
    AVStream& out = *mOutput.streams[mMap[index]];
    // The muxer may have replaced the output time base in avformat_write_header, so the stamps are
    // rescaled to it.
    av_packet_rescale_ts(&packet, in.time_base, out.time_base);
    packet.stream_index = mMap[index];
    // A byte position in the source means nothing in the piece.
    packet.pos = -1;
    if (av_interleaved_write_frame(&mOutput, &packet) < 0) {
      DeviceDebug::Print(DeviceDebug::Red, "Error muxing packet%s\n", "");
      return false;
    }
    ++mWritten;
    return true;
  }

  // Also true when no stream is mapped.
  bool AllDone() const {
    for (size_t i = 0; i < mMap.size(); ++i) {
      if (mMap[i] >= 0 && !mDone[i]) return false;
    }
    return true;
  }

  AVFormatContext& mInput;
  AVFormatContext& mOutput;
  std::vector<int> mMap;  // input stream -> output stream, -1 left out
  int64_t mEndUs;         // AV_NOPTS_VALUE: to the end
  std::vector<bool> mDone;
  int mVideo = -1;
  int64_t mOffsetUs = AV_NOPTS_VALUE;
  int mWritten = 0;
};

bool CutInto(AVFormatContext& input, int fromSeconds, int toSeconds, const std::string& target, bool last) {
  AVFormatContext* made = nullptr;
  avformat_alloc_output_context2(&made, nullptr, "mp4", target.c_str());
  if (made == nullptr) {
    DeviceDebug::Print(DeviceDebug::Red, "Could not create output context%s\n", "");
    return false;
  }
  Output output(made);
  std::vector<int> map(input.nb_streams, -1);
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVCodecParameters& parameters = *input.streams[i]->codecpar;
    if (!Copied(parameters.codec_type)) continue;
    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    if (stream == nullptr) {
      DeviceDebug::Print(DeviceDebug::Red, "Failed allocating output stream%s\n", "");
      return false;
    }
    if (avcodec_parameters_copy(stream->codecpar, &parameters) < 0) {
      DeviceDebug::Print(DeviceDebug::Red, "Failed to copy context from input to output stream codec context%s\n", "");
      return false;
    }
    // A zero tag lets the MP4 muxer choose its own tag instead of keeping the source container's.
    stream->codecpar->codec_tag = 0;
    // Only a hint: the muxer may change it when writing the header, which Take allows for.
    stream->time_base = input.streams[i]->time_base;
    map[i] = stream->index;
  }
  if (avio_open(&output->pb, target.c_str(), AVIO_FLAG_WRITE) < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "Could not open output file '%s'\n", target.c_str());
    return false;
  }
  if (avformat_write_header(output.get(), nullptr) < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "Error occurred when opening output file%s\n", "");
    return false;
  }

  // Seek and end times are in AV_TIME_BASE units, counted from the file's start time.
  const int64_t start = input.start_time != AV_NOPTS_VALUE ? input.start_time : 0;
  // A backward seek on stream -1 lands on a key frame at or before the time. Example: start 0 and
  // fromSeconds 30 seek to 30,000,000. At 0, reading starts at the file's beginning.
  if (fromSeconds > 0 &&
      av_seek_frame(&input, -1, start + int64_t{fromSeconds} * AV_TIME_BASE, AVSEEK_FLAG_BACKWARD) < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "Read Fail%s\n", "");
    return false;
  }
  // Example: start 0 and toSeconds 25 end at 25,000,000 µs. A piece that is not the last runs to
  // the end of the file.
  const int64_t end = last ? start + int64_t{toSeconds} * AV_TIME_BASE : AV_NOPTS_VALUE;
  PieceWriter writer(input, *output, std::move(map), end);
  if (!writer.Run()) return false;
  const int trailer = av_write_trailer(output.get());
  if (trailer < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "Error occurred: %s\n", ErrorText(trailer).c_str());
    return false;
  }
  // A piece with no packets counts as a failure, so Cut removes its file.
  return writer.written() > 0;
}

}  // namespace

bool Mp4SpanCutter::Cut(const std::string& source, int fromSeconds, int toSeconds, const std::string& target,
                        bool last) {
  // Checked before any file is opened: a negative start, or for the last piece an end not after
  // the start, fails at once.
  if (fromSeconds < 0 || (last && toSeconds <= fromSeconds)) return false;
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, source.c_str(), nullptr, nullptr) < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "Could not open input file '%s'\n", source.c_str());
    return false;
  }
  Input input(opened);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "Failed to retrieve input stream information%s\n", "");
    return false;
  }
  // The output is closed when CutInto returns, before the unlink removes a partial file.
  if (CutInto(*input, fromSeconds, toSeconds, target, last)) return true;
  unlink(target.c_str());
  return false;
}
