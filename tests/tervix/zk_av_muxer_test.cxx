// The clip muxer through the library's entry points, in-process: numbered
// 720x480 pictures at 15 fps and real AAC frames pushed, clip requests, and
// the written clips read back with ffprobe and ffmpeg.
#include "tervix/zk_av_muxer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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
#include "tests/tervix/clip_feeder.h"
#include "tests/tervix/clip_fixture.h"

namespace tervix {
namespace {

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
  ClipFeeder feed(log, DeviceNowUs() - 20000000, [](__ZkBuf* buf) { EXPECT_EQ(ZkAvMuxerPush(buf), 1); });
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

// The program's two producers, the camera and the microphone, push from
// threads of their own while the muxer thread takes from both pools and
// writes a clip: one whole clip, its sound as long as its pictures.
TEST_F(ZkAvMuxerTest, PicturesAndSoundFromTwoThreadsMakeOneWholeClip) {
  ASSERT_EQ(ZkAvMuxerCreate(&config), 1);
  const int64_t start = DeviceNowUs() - 20000000;
  ClipFeeder camera(log, start, [](__ZkBuf* buf) {
    if (buf->type == kZkBufVideo) {
      EXPECT_EQ(ZkAvMuxerPush(buf), 1);
    }
  });
  ClipFeeder microphone(log, start, [](__ZkBuf* buf) {
    if (buf->type == kZkBufAudio) {
      EXPECT_EQ(ZkAvMuxerPush(buf), 1);
    }
  });
  ASSERT_TRUE(camera.ready());
  ASSERT_TRUE(microphone.ready());
  // As on the box, where both run at the pace of the capture: the sound up
  // to a picture is pushed while the camera pushes the next picture.
  std::atomic<unsigned> pictures{0};
  std::atomic<unsigned> sounded{0};
  std::atomic<bool> stop{false};
  std::thread sound([&] {
    while (!stop.load()) {
      if (sounded.load() < pictures.load()) {
        microphone.PushFrame();
        sounded.store(microphone.next());
      } else {
        std::this_thread::yield();
      }
    }
  });
  auto pushPicture = [&] {
    while (sounded.load() + 1 < pictures.load()) std::this_thread::yield();
    camera.PushFrame();
    pictures.store(camera.next());
  };
  while (camera.next() < 45) pushPicture();
  EXPECT_EQ(ZkAvMuxerCreateFile(), 1);
  for (int i = 0; i < 400 && DoneCount() == 0; ++i) pushPicture();
  const bool clipDone = WaitUntil([&] { return DoneCount() == 1; });
  stop.store(true);
  sound.join();
  ASSERT_TRUE(clipDone);

  const std::string path = root.Path(done[0]);
  const auto video = ProbeVideoStream(path);
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(video->frames, 150);
  std::string audio;
  ASSERT_TRUE(RunTool("ffprobe -v error -select_streams a -show_entries stream=codec_name,duration -of csv=p=0 " +
                          ShellQuoted(path),
                      &audio));
  ASSERT_EQ(audio.rfind("aac,", 0), 0u) << audio;
  EXPECT_NEAR(std::atof(audio.c_str() + 4), 10.0, 0.5) << audio;
  EXPECT_EQ(DecodeComplaints(path), std::string());
}

TEST_F(ZkAvMuxerTest, TimeSyncDropsStalePacketsAndClosesTheOpenClip) {
  ASSERT_EQ(ZkAvMuxerCreate(&config), 1);
  // Stamped 20 s before the device's clock: every packet is stale.
  ClipFeeder feed(log, DeviceNowUs() - 20000000, [](__ZkBuf* buf) { EXPECT_EQ(ZkAvMuxerPush(buf), 1); });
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
    ClipFeeder feed(log, DeviceNowUs() - 20000000, [](__ZkBuf* buf) { EXPECT_EQ(ZkAvMuxerPush(buf), 1); });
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
