/*
 * Owns one libavformat output context per clip. Open builds the streams from the mux configuration
 * and the encoder's SPS/PPS and writes the header; Write times and interleaves packets; Close
 * writes the trailer and records the final size. Each Track keeps its own capture-time
 * bookkeeping, reset when a file opens, so video, audio and subtitle time stamps advance
 * independently. mFile collects the start stamp and size reported through the size callback and
 * GetTimeInfo. It survives Close, while the context, tracks and header copy are released.
 */
#include "tervix/zk_formatter.h"

#include <unistd.h>

#include <climits>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "main/kora/record/mp4_streams.h"
#include "platform/path_root.h"
#include "tervix/zk_log.h"
#include "tervix/zk_mux_config.h"

namespace tervix {
namespace {

constexpr char kSubtitleHeader[] = "tervix subtitle";
constexpr AVRational kMs = {1, 1000};

}  // namespace

ZKFormatter::ZKFormatter(void* dir, SizeCallback sizeCallback) : mDir(dir), mSizeCallback(std::move(sizeCallback)) {}

ZKFormatter::~ZKFormatter() { Close(); }

bool ZKFormatter::Open(ZkFile& file, VencHeaderData* hdr) {
  // Reopening finishes any clip still open first, so one formatter writes one file at a time.
  Close();
  const __ZkMuxConfig& config = getZkMuxConfig();
  mFile = ZkMediaFile(file, ZkMediaFile::kUnset, 0);
  const std::string name = file.GetFullName();
  const std::string path = PathRoot::Resolve(name);
  if (hdr != nullptr) mHeader = hdr->data;
  const int allocated = avformat_alloc_output_context2(&mContext, nullptr,
                                                       config.container.empty() ? "mp4" : config.container.c_str(),
                                                       path.c_str());
  if (allocated < 0 || mContext == nullptr) {
    ZK_ERROR("%s: failed to open output file (%d).", name.c_str(), allocated);
    mContext = nullptr;
    return false;
  }
  // Rates outside 1..INT_MAX/1000 fall back to 15 so rate*1000 cannot overflow; at 15 the video
  // time base is 1/15000.
  const int rate = config.video.frame_rate > 0 && config.video.frame_rate <= INT_MAX / 1000 ? config.video.frame_rate : 15;
  const Mp4Streams::H264 video{config.video.width,
                              config.video.height,
                              config.vstream.bit_rate,
                              FF_PROFILE_H264_MAIN,
                              config.vstream.level,
                              mHeader.data(),
                              mHeader.size(),
                              AVRational{1, rate * 1000},
                              AVRational{rate, 1}};
  mVideo.stream = Mp4Streams::AddH264(mContext, video);
  if (mVideo.stream == nullptr) ZK_ERROR("error");
  if (config.audio_stream == 1) {
    const int channels = config.astream.channel_layout == 4 ? 1 : 2;
    const Mp4Streams::Aac audio{config.astream.sample_rate, channels, config.astream.bit_rate,
                                config.astream.frame_size, AVRational{1, config.astream.sample_rate}};
    // No audio stream when the sample rate is not positive, since it also sets the stream's time
    // base.
    mAudio.stream = config.astream.sample_rate > 0 ? Mp4Streams::AddAac(mContext, audio) : nullptr;
    if (mAudio.stream == nullptr) ZK_ERROR("error");
  }
  if (config.subtitle_size != 0) {
    mSubtitle.stream = Mp4Streams::AddMovText(mContext, kSubtitleHeader, sizeof(kSubtitleHeader), kMs);
    if (mSubtitle.stream == nullptr) ZK_ERROR("error");
  }
  if (avio_open2(&mContext->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) < 0) {
    ZK_ERROR("%s: failed to open output file.", name.c_str());
    Release();
    return false;
  }
  if (avformat_write_header(mContext, nullptr) < 0) {
    ZK_ERROR("%s: failed to write header.", name.c_str());
    Release();
    ::unlink(path.c_str());
    return false;
  }
  mOpenedAt = std::chrono::steady_clock::now();
  // Fresh tracks keep the streams but clear timing state from any earlier clip.
  mVideo = Track{mVideo.stream};
  mAudio = Track{mAudio.stream};
  mSubtitle = Track{mSubtitle.stream};
  mVideoFrames = 0;
  mStarted = false;
  return true;
}

ZKFormatter::Track* ZKFormatter::TrackOf(uint32_t type) {
  switch (type) {
    case kMavVideo:
      return &mVideo;
    case kMavAudio:
      return &mAudio;
    case kMavSubtitle:
      return &mSubtitle;
    default:
      return nullptr;
  }
}

int ZKFormatter::Write(MavQPacket* pkt) {
  if (mContext == nullptr || pkt == nullptr || pkt->pkt == nullptr || pkt->pkt->size <= 0) return -1;
  if (!mStarted) {
    if (pkt->type == kMavAudio) {
      ZK_LOG("drop: AVMEDIA_TYPE_AUDIO: need start with keyframe");
      return 1;
    }
    if (pkt->type == kMavSubtitle) {
      ZK_LOG("drop: AVMEDIA_TYPE_SUBTITLE: need start with keyframe");
      return 1;
    }
    if (pkt->type != kMavVideo || !pkt->key()) {
      ZK_LOG("drop: NOT KeyFrame: need start with keyframe");
      return 1;
    }
    mStarted = true;
    mFile.set_sts(pkt->TimeMs());
  }
  Track* track = TrackOf(pkt->type);
  if (track == nullptr) {
    ZK_ERROR("unknown stream type: %d", static_cast<int>(pkt->type));
    return -1;
  }
  if (track->stream == nullptr) return 1;  // the file has no such stream
  const int64_t ms = pkt->TimeMs();
  // Time stamps come from summed gaps between this track's capture times, so each track starts at
  // 0. Example at 15 fps (time base 1/15000): capture times 1000, 1066 and 1050 ms give durations
  // 0, 66 and 50 and dts 0, 990 and 750, and the last is raised to 991 below.
  if (track->hasLast) track->durationMs += ms - track->lastMs;
  track->lastMs = ms;
  track->hasLast = true;
  int64_t dts = av_rescale_q(track->durationMs, kMs, track->stream->time_base);
  // Capture times that repeat or step back (a clock set) still give the
  // muxer increasing time stamps.
  if (track->lastDts != INT64_MIN && dts <= track->lastDts) dts = track->lastDts + 1;
  track->lastDts = dts;

  // Cloned so the caller's packet keeps its own index, stamps and flags.
  AVPacket* out = av_packet_clone(pkt->pkt);
  if (out == nullptr) return AVERROR(ENOMEM);
  out->stream_index = track->stream->index;
  out->pts = out->dts = dts;
  out->duration = 0;
  // Audio and subtitle packets are all marked key; video keeps its own flag.
  if (pkt->type == kMavVideo ? pkt->key() : true) out->flags |= AV_PKT_FLAG_KEY;
  const int written = av_interleaved_write_frame(mContext, out);
  av_packet_free(&out);
  if (written < 0) {
    ZK_ERROR("write failure: %d", written);
    return written;
  }
  if (pkt->type == kMavVideo) {
    ++mVideoFrames;
    if (pkt->key()) {
      // A null packet flushes the interleaving queue, so the size read next includes everything
      // written so far.
      const int flushed = av_interleaved_write_frame(mContext, nullptr);
      if (flushed < 0) ZK_ERROR("video null packet failure: %d", flushed);
      const int64_t bytes = avio_tell(mContext->pb);
      // Clamped to UINT32_MAX because the file record holds a 32-bit size.
      if (bytes > 0) mFile.set_size(bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes));
      if (mSizeCallback) mSizeCallback(mDir, &mFile, ZK_FILE_GROWING);
    }
  }
  return 0;
}

// limit_ms only switches the check off at 0; the count alone decides, e.g. Check(60000, 900) is
// true from the 900th video frame.
bool ZKFormatter::Check(long long limit_ms, int frames) const { return limit_ms != 0 && mVideoFrames >= frames; }

int ZKFormatter::Close() {
  if (mContext == nullptr) return 0;
  const int result = av_write_trailer(mContext);
  if (result < 0) ZK_ERROR("%s: trailer failure: %d", mFile.file().GetFullName().c_str(), result);
  // Read before Release closes the output, so mFile keeps the final size after Close.
  const int64_t bytes = avio_tell(mContext->pb);
  if (bytes > 0) mFile.set_size(bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes));
  Release();
  return result < 0 ? result : 0;
}

void ZKFormatter::Release() {
  if (mContext != nullptr) {
    if (mContext->pb != nullptr) avio_closep(&mContext->pb);
    avformat_free_context(mContext);
    mContext = nullptr;
  }
  mVideo = Track{};
  mAudio = Track{};
  mSubtitle = Track{};
  mHeader.clear();
}

void ZKFormatter::GetTimeInfo(uint64_t& sts, unsigned& duration) const {
  // Unset and negative stamps both read as 0; the duration uses the steady clock, so wall-clock
  // changes do not affect it.
  sts = mFile.sts() == ZkMediaFile::kUnset || mFile.sts() < 0 ? 0 : static_cast<uint64_t>(mFile.sts());
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mOpenedAt);
  duration = static_cast<unsigned>(since.count() < 0 ? 0 : since.count());
}

}  // namespace tervix
