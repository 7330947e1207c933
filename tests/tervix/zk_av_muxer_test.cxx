// The clip muxer through the library's entry points, in-process: numbered
// 720x480 pictures at 15 fps and real AAC frames pushed, clip requests, and
// the written clips read back with ffprobe and ffmpeg.
#include "tervix/zk_av_muxer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/clock.h"
#include "tervix/zk_ion.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_probe.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"
#include "tests/tervix/clip_fixture.h"

namespace tervix {
namespace {

constexpr int64_t kFrameUs = 1000000 / 15;
constexpr int64_t kAudioUs = 1024 * 1000000LL / 22050;

// Feeds the muxer as the program does: pictures from an ION buffer and
// AAC frames, stamped from `start` (device wall clock) on.
class Feeder {
 public:
  Feeder(LogCapture& log, int64_t startUs) : mLog(log), mStartUs(startUs), mAac(AacFrames(400)) {
    EXPECT_TRUE(ZkIonAlloc(&mPicture, kRawFrameBytes));
  }
  ~Feeder() { ZkIonFree(&mPicture); }

  bool ready() const { return mAac.size() == 400 && mPicture.virt != nullptr; }
  unsigned next() const { return mNumber; }

  // Pushes the next picture and the audio up to its time; a buffer the
  // muxer's full pool refused is pushed again.
  void PushFrame(int64_t extraUs = 0) {
    const int64_t us = mStartUs + mNumber * kFrameUs + extraUs;
    const std::vector<uint8_t> pixels = NumberedPicture(mNumber);
    std::copy(pixels.begin(), pixels.end(), static_cast<uint8_t*>(mPicture.virt));
    __ZkBuf video;
    video.type = kZkBufVideo;
    video.data = static_cast<uint8_t*>(mPicture.virt);
    video.phys = mPicture.phys;
    video.size = kRawFrameBytes;
    video.time = At(us);
    Push(&video);
    while (mAudioUs <= mNumber * kFrameUs && mNextAudio < mAac.size()) {
      __ZkBuf audio;
      audio.type = kZkBufAudio;
      audio.data = mAac[mNextAudio].data();
      audio.size = static_cast<uint32_t>(mAac[mNextAudio].size());
      audio.time = At(mStartUs + mAudioUs + extraUs);
      Push(&audio);
      ++mNextAudio;
      mAudioUs += kAudioUs;
    }
    ++mNumber;
  }

 private:
  static timeval At(int64_t us) { return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)}; }

  void Push(__ZkBuf* buf) {
    for (int tries = 0; tries < 10000; ++tries) {
      const int refused = mLog.Count("raw push error");
      EXPECT_EQ(ZkAvMuxerPush(buf), 1);
      if (mLog.Count("raw push error") == refused) return;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the muxer took no buffer";
  }

  LogCapture& mLog;
  int64_t mStartUs;
  std::vector<std::vector<uint8_t>> mAac;
  zk_ion_alloc_handle mPicture;
  unsigned mNumber = 0;
  size_t mNextAudio = 0;
  int64_t mAudioUs = 0;
};

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::System().WallNow().time_since_epoch()).count();
}

// The number a clip's first picture carries.
int FirstPictureNumber(const std::string& path) {
  std::string gray;
  if (!RunTool("ffmpeg -v error -i " + ShellQuoted(path) + " -frames:v 1 -f rawvideo -pix_fmt gray -", &gray) ||
      gray.size() != 640 * 480) {
    return -1;
  }
  int number = 0;
  for (int bit = 0; bit < 16; ++bit) {
    const int x = (60 + bit * 40) * 640 / 720;
    if (static_cast<uint8_t>(gray[60 * 640 + x]) > 128) number |= 1 << bit;
  }
  return number;
}

class ZkAvMuxerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = ClipMuxConfig();
    config.file_done = [this](char* path) {
      std::lock_guard<std::mutex> lock(mDoneLock);
      done.emplace_back(path);
      return true;
    };
  }
  void TearDown() override { ZkAvMuxerDestory(); }

  size_t DoneCount() {
    std::lock_guard<std::mutex> lock(mDoneLock);
    return done.size();
  }

  TestRoot root;
  LogCapture log;
  __ZkMuxConfig config;
  std::mutex mDoneLock;
  std::vector<std::string> done;
};

TEST_F(ZkAvMuxerTest, RequestAfterEightSecondsGivesAClipFromTheOldestKeyFrameInSixSeconds) {
  ASSERT_EQ(ZkAvMuxerCreate(&config), 1);
  Feeder feed(log, NowUs() - 20000000);
  ASSERT_TRUE(feed.ready());
  while (feed.next() < 120) feed.PushFrame();  // 8 s
  EXPECT_EQ(ZkAvMuxerCreateFile(), 1);
  for (int i = 0; i < 400 && DoneCount() == 0; ++i) feed.PushFrame();
  ASSERT_TRUE(WaitUntil([&] { return DoneCount() == 1; }));
  for (int i = 0; i < 20; ++i) feed.PushFrame();
  EXPECT_EQ(DoneCount(), 1u);

  const std::string clip = done[0];
  EXPECT_EQ(clip.rfind("/tmp/vclip/", 0), 0u) << clip;
  const std::string path = root.Path(clip);
  const auto video = ProbeVideoStream(path);
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(video->width, 640);
  EXPECT_EQ(video->height, 480);
  EXPECT_EQ(video->frames, 150);
  EXPECT_EQ(KeyFrameIndexes(path).front(), 0);
  // Pictures 0..119 came before the request; the newest packet is at
  // 7.93 s: the oldest key frame (every 30th) less than 6 s before it is 30.
  EXPECT_EQ(FirstPictureNumber(path), 30);
  std::string audio;
  ASSERT_TRUE(RunTool("ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                          ShellQuoted(path),
                      &audio));
  EXPECT_EQ(audio, "aac,22050,1\n");
  EXPECT_EQ(DecodeComplaints(path), std::string());
}

TEST_F(ZkAvMuxerTest, TimeSyncDropsStalePacketsAndClosesTheOpenClip) {
  ASSERT_EQ(ZkAvMuxerCreate(&config), 1);
  // Stamped 20 s before the device's clock: every packet is stale.
  Feeder feed(log, NowUs() - 20000000);
  ASSERT_TRUE(feed.ready());
  while (feed.next() < 45) feed.PushFrame();
  EXPECT_EQ(ZkAvMuxerCreateFile(), 1);
  for (int i = 0; i < 10; ++i) feed.PushFrame();
  EXPECT_EQ(ZkAvMuxerTimeSync(), 1);
  ASSERT_TRUE(log.WaitFor("Already Recording mNFormatter Close"));
  EXPECT_EQ(log.Count("ZKMSG_BUF_TIME_SYNC"), 1);
  EXPECT_TRUE(log.Contains("mQueue.Size() 0"));
  EXPECT_FALSE(log.Contains("Sync Is OK"));
  ASSERT_TRUE(WaitUntil([&] { return DoneCount() == 1; }));
  const auto video = ProbeVideoStream(root.Path(done[0]));
  ASSERT_TRUE(video.has_value());
  EXPECT_GT(video->frames, 0);
}

TEST_F(ZkAvMuxerTest, ExitClosesAnOpenClipAndRemovesOneThatGotNothing) {
  struct Case {
    const char* name;
    int framesAfterRequest;
    bool kept;
  };
  for (const Case& c : {Case{"no packet", 0, false}, Case{"40 packets", 40, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ZkAvMuxerCreate(&config), 1);
    Feeder feed(log, NowUs() - 20000000);
    ASSERT_TRUE(feed.ready());
    EXPECT_EQ(ZkAvMuxerCreateFile(), 1);
    for (int i = 0; i < c.framesAfterRequest; ++i) feed.PushFrame();
    // Let the thread take the request before it is told to stop.
    EXPECT_EQ(ZkAvMuxerCreateFile(), 1);
    ASSERT_TRUE(log.WaitFor("Refuse: On Recording ..."));
    log.Clear();
    EXPECT_EQ(ZkAvMuxerDestory(), 1);
    EXPECT_TRUE(log.Contains(c.kept ? "Closing: sts:" : "Empty Remove: sts:"));
    std::string listing;
    ASSERT_TRUE(RunTool("ls " + ShellQuoted(root.Path("/tmp/vclip")), &listing));
    if (c.kept) {
      ASSERT_FALSE(listing.empty());
      const std::string path = root.Path("/tmp/vclip/" + listing.substr(0, listing.find('\n')));
      const auto video = ProbeVideoStream(path);
      ASSERT_TRUE(video.has_value());
      EXPECT_GT(video->frames, 0);
    } else {
      EXPECT_EQ(listing, "");
    }
    EXPECT_EQ(DoneCount(), 0u);
  }
}

TEST_F(ZkAvMuxerTest, AMuxerThatNeverGetsReadyIsReleasedAndLaterCallsDoNothing) {
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  config.video.cb.open = [&] {
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [&] { return release; });
    return true;
  };
  // The bound only caps the wait; the open step is released afterwards.
  EXPECT_EQ(ZkAvMuxerCreateWithin(&config, std::chrono::milliseconds(300)), 0);
  EXPECT_TRUE(log.Contains("thread init failure"));
  {
    std::lock_guard<std::mutex> held(lock);
    release = true;
  }
  changed.notify_all();
  __ZkBuf buf;
  EXPECT_EQ(ZkAvMuxerPush(&buf), 0);
  EXPECT_EQ(ZkAvMuxerCreateFile(), 0);
  EXPECT_EQ(ZkAvMuxerTimeSync(), 0);
  EXPECT_EQ(ZkAvMuxerDrawText(nullptr, 0, 0, "%s", "A"), 0);
  // No muxer to stop; the released one is joined before its open step's
  // state goes.
  EXPECT_EQ(ZkAvMuxerDestory(), 0);
}

}  // namespace
}  // namespace tervix
