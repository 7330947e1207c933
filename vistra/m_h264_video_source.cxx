/*
 * Feeds the video appsrc on a timer: each tick reads at most one unit from the queue without
 * waiting, checks it, cuts it to maxFrameSize and pushes it stamped with the running time. Sources
 * on kVideoKey tell SubstreamSwitch when they are made and when they end.
 */
#include "vistra/m_h264_video_source.h"

#include <algorithm>
#include <cstdio>

#include "vistra/substream_switch.h"

// A frame rate of zero or less is taken as 1, so readInterval never divides by zero; 25 gives
// 32000 us.
MH264VideoSource::MH264VideoSource(GstElement* appsrc, int key, int frameRate)
    : mToken(&MH264VideoSource::getNextFrame, this),
      mQueue(key, substream::kVideoType),
      mKey(key),
      mFrameRate(frameRate > 0 ? frameRate : 1),
      mFeed(appsrc),
      mMessage(std::make_unique<substream::Message>()) {
  if (mKey == substream::kVideoKey) SubstreamSwitch::Kora7().SourceMade();
}

MH264VideoSource::~MH264VideoSource() {
  if (mKey == substream::kVideoKey) SubstreamSwitch::Kora7().SourceEnded();
  mToken.Cancel();
  std::printf("[MEDIA SERVER] RTSP connection closed\n");
}

void MH264VideoSource::doGetNextFrame() { mToken.Arm(readInterval()); }

void MH264VideoSource::getNextFrame(void* self) {
  auto* source = static_cast<MH264VideoSource*>(self);
  source->GetFrameData();
  source->doGetNextFrame();
}

void MH264VideoSource::GetFrameData() {
  const size_t received = mQueue.Receive(*mMessage);
  if (received == 0) return;
  const substream::ReceivedUnit unit = substream::ReadVideoBody(mMessage->body, received);
  if (unit.check != substream::BodyCheck::kUnit) {
    mDrops.Dropped(substream::BodyCheckName(unit.check), received);
    return;
  }
  const size_t size = std::min(unit.size, maxFrameSize());
  // Counts the bytes cut off: a 160000-byte unit pushes 150000 and adds 10000.
  mTruncated += unit.size - size;
  // Stamped with the running time at the read; unstamped (never waited for)
  // until the pipeline plays.
  mFeed.Push(unit.unit, size, mFeed.RunningTime(), GST_CLOCK_TIME_NONE);
}
