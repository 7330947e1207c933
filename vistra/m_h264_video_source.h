// The video track's source: while it exists kora7's sub-stream is on (its
// creation sends "action_play1", its end "action_stop1", through
// SubstreamSwitch: only the first and the last of overlapping sources). Every
// 800000 / frame-rate microseconds it takes one access unit from queue 2019
// (never waiting) and pushes it to the media's video appsrc, stamped with
// the running time at the read.
#ifndef VISTRA_M_H264_VIDEO_SOURCE_H_
#define VISTRA_M_H264_VIDEO_SOURCE_H_

#include <cstdint>
#include <memory>

#include "main/kora/record/substream_queue.h"
#include "vistra/app_src_feed.h"
#include "vistra/drop_report.h"
#include "vistra/source_timer.h"
#include "vistra/substream_receiver.h"

class MH264VideoSource {
 public:
  // `appsrc`: a reference, taken over.
  MH264VideoSource(GstElement* appsrc, int key, int frameRate);
  ~MH264VideoSource();
  MH264VideoSource(const MH264VideoSource&) = delete;
  MH264VideoSource& operator=(const MH264VideoSource&) = delete;

  // Arms the next read.
  void doGetNextFrame();
  // The timer's entry: reads, then arms the next read.
  static void getNextFrame(void* self);
  // Reads one unit (if one waits) and hands it on.
  void GetFrameData();
  static constexpr size_t maxFrameSize() { return 150000; }

  // Pacing between reads, in microseconds.
  int64_t readInterval() const { return 800000 / mFrameRate; }
  uint64_t truncatedBytes() const { return mTruncated; }

 private:
  SourceTimer mToken;
  SubstreamReceiver mQueue;
  const int mKey;
  const int mFrameRate;
  AppSrcFeed mFeed;
  std::unique_ptr<substream::Message> mMessage;
  DropReport mDrops{"video"};
  uint64_t mTruncated = 0;
};

#endif  // VISTRA_M_H264_VIDEO_SOURCE_H_
