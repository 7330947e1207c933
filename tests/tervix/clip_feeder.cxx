/*
 * Paces numbered pictures and ffmpeg-made AAC frames into the muxer through a caller's push
 * function. Each PushFrame first waits until the muxer has handled earlier input, stamps the
 * picture at a fixed 15 fps step from the start time, then sends every audio frame whose offset
 * does not exceed the picture's. A push is retried while the log's refusal count for its kind
 * grows.
 */
#include "tests/tervix/clip_feeder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "main/kora/base/clock.h"
#include "tervix/zk_av_muxer.h"
#include "tests/support/wait_bound.h"
#include "tests/tervix/clip_fixture.h"

namespace {

// 66666 us per picture; one 1024-sample AAC frame at 22050 Hz lasts 46439 us after integer
// division.
constexpr int64_t kFrameUs = 1000000 / 15;
constexpr int64_t kAudioUs = 1024 * 1000000LL / 22050;
// About 18.6 s of sound: after picture 278 no frame is left, and later calls push pictures only.
constexpr int kAacFrames = 400;

// Splits microseconds into a timeval; 2500000 gives {2, 500000}.
timeval At(int64_t us) { return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)}; }

}  // namespace

ClipFeeder::ClipFeeder(LogCapture& log, int64_t startUs, Push push)
    : mLog(log), mStartUs(startUs), mPush(std::move(push)), mAac(AacFrames(kAacFrames)) {
  EXPECT_TRUE(ZkIonAlloc(&mPicture, tervix::kRawFrameBytes));
}

ClipFeeder::~ClipFeeder() { ZkIonFree(&mPicture); }

// False when ffmpeg could not make all 400 frames or the ION allocation failed.
bool ClipFeeder::ready() const { return mAac.size() == static_cast<size_t>(kAacFrames) && mPicture.virt != nullptr; }

void ClipFeeder::PushFrame(int64_t shiftUs) {
  EXPECT_EQ(ZkAvMuxerWaitHandled(WaitBound()), 1) << "the muxer did not handle what it was given";
  const int64_t us = mStartUs + mNumber * kFrameUs + shiftUs;
  const std::vector<uint8_t> pixels = NumberedPicture(mNumber);
  std::copy(pixels.begin(), pixels.end(), static_cast<uint8_t*>(mPicture.virt));
  __ZkBuf video;
  video.type = tervix::kZkBufVideo;
  video.data = static_cast<uint8_t*>(mPicture.virt);
  video.phys = mPicture.phys;
  video.size = tervix::kRawFrameBytes;
  video.time = At(us);
  PushOne(&video);
  // Compared with the unshifted picture offset, so a shift moves stamps without changing which
  // frames go: picture 0 sends the frame at 0 us, picture 1 the one at 46439 us.
  while (mAudioUs <= mNumber * kFrameUs && mNextAudio < mAac.size()) {
    __ZkBuf audio;
    audio.type = tervix::kZkBufAudio;
    audio.data = mAac[mNextAudio].data();
    audio.size = static_cast<uint32_t>(mAac[mNextAudio].size());
    audio.time = At(mStartUs + mAudioUs + shiftUs);
    PushOne(&audio);
    ++mNextAudio;
    mAudioUs += kAudioUs;
  }
  ++mNumber;
}

void ClipFeeder::PushOne(__ZkBuf* buf) {
  // Only a refusal of this buffer's kind counts: a feeder on another thread
  // may have its own refused meanwhile.
  const std::string refusal =
      std::string("raw push error: res: 0 type: ") + (buf->type == tervix::kZkBufVideo ? "video" : "audio");
  for (int tries = 0; tries < 10000; ++tries) {
    const int refused = mLog.Count(refusal);
    mPush(buf);
    if (mLog.Count(refusal) == refused) return;
    std::this_thread::yield();
  }
  ADD_FAILURE() << "the muxer took no buffer";
}

int64_t DeviceNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::System().WallNow().time_since_epoch()).count();
}
