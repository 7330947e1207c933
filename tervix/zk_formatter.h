// Writes one clip: an MP4 file with the clip's H.264 stream, optionally its
// AAC and mov_text streams, starting at a video key frame. Packets are
// timed by their capture times; after each key frame the muxer is flushed
// and the clip folder hears that the clip grew.
#ifndef TERVIX_ZK_FORMATTER_H_
#define TERVIX_ZK_FORMATTER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "tervix/mav_q_packet.h"
#include "tervix/zk_encorder.h"
#include "tervix/zk_file.h"
#include "tervix/zk_media_file.h"
#include "tervix/zk_status.h"

struct AVFormatContext;
struct AVStream;

namespace tervix {

class ZKFormatter {
 public:
  using SizeCallback = std::function<void(void*, void*, _ZkFileStatus)>;

  ZKFormatter(void* dir, SizeCallback sizeCallback);
  ~ZKFormatter();

  ZKFormatter(const ZKFormatter&) = delete;
  ZKFormatter& operator=(const ZKFormatter&) = delete;

  // Creates the clip `file` (device path) with the configured streams;
  // false (logged) when the file cannot be written.
  bool Open(ZkFile& file, VencHeaderData* hdr);
  // Writes one packet; 0 when written, 1 when dropped before the first key
  // frame, negative on a muxer error.
  int Write(MavQPacket* pkt);
  // True once `frames` video frames are written (never when limit_ms is 0).
  bool Check(long long limit_ms, int frames) const;
  // Finishes the file (index and all); 0, or the muxer's error.
  int Close();
  ZkMediaFile& GetZkFile() { return mFile; }
  // The clip's start stamp (ms, capture time of its first key frame; 0
  // when none was written) and the ms since the file was opened.
  void GetTimeInfo(uint64_t& sts, unsigned& duration) const;

  bool opened() const { return mContext != nullptr; }
  int video_frames() const { return mVideoFrames; }

 private:
  struct Track {
    AVStream* stream = nullptr;
    int64_t lastMs = 0;
    bool hasLast = false;
    int64_t durationMs = 0;
    int64_t lastDts = INT64_MIN;
  };

  Track* TrackOf(uint32_t type);
  void Release();

  void* mDir;
  SizeCallback mSizeCallback;
  AVFormatContext* mContext = nullptr;
  Track mVideo;
  Track mAudio;
  Track mSubtitle;
  int mVideoFrames = 0;
  bool mStarted = false;
  std::chrono::steady_clock::time_point mOpenedAt;
  std::vector<uint8_t> mHeader;
  ZkMediaFile mFile;
};

}  // namespace tervix

#endif  // TERVIX_ZK_FORMATTER_H_
