// The live sub-stream manager in the test's own IPC namespace: what it
// writes to the live stream queues (read back here as vistra reads them),
// its key-frame wait, its queues' life, and the real encoder (the
// hardware encoder's stand-in) on 720x480 pictures, its units read by
// ffprobe.
#include "main/kora/record/sub_buf_manager.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/kora/camera/v4l2_buf.h"
#include "main/kora/config/config_manager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_probe.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

// Serial that SetUp writes through ConfigManager, so every manager is built with a serial already
// in place.
constexpr char kVssSerial[] = "21030c410752550119";

// One message taken from a queue without waiting.
std::optional<std::string> Take(int key, long type) {
  // msgget with flags 0 only looks up an existing queue and never creates one. A queue the manager
  // removed, or never made, therefore reads as no message.
  const int id = msgget(key, 0);
  if (id < 0) return std::nullopt;
  // The message lives on the heap; its body holds a whole fixed-size video body.
  auto message = std::make_unique<substream::Message>();
  // msgrcv takes the first message of the given type. IPC_NOWAIT makes an empty queue fail at once
  // instead of blocking, which is what lets the draining while loops end. The returned count is
  // the body length, without the type field.
  const ssize_t got = msgrcv(id, message.get(), sizeof(message->body), type, IPC_NOWAIT);
  if (got < 0) return std::nullopt;
  return std::string(reinterpret_cast<char*>(message->body), static_cast<size_t>(got));
}

// The access unit of a video body.
std::string UnitOf(const std::string& body) {
  const substream::ReceivedUnit unit =
      substream::ReadVideoBody(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // Anything but a well-formed unit turns into an empty string, so a bad body shows up as a failed
  // comparison rather than a crash.
  return unit.check == substream::BodyCheck::kUnit ? std::string(reinterpret_cast<const char*>(unit.unit), unit.size)
                                                   : std::string();
}

// Each test gives its units a distinct fill byte, so order and identity can be checked by plain
// string comparison.
std::string Unit(char fill, size_t size) { return std::string(size, fill); }

class SubBufManagerTest : public ::testing::Test {
 protected:
  // Settings are reset to defaults with voice recording on, so the audio queue is made unless a
  // test clears the flag before first calling Manager().
  void SetUp() override {
    *ConfigManager::Instance()->GetCalibConf() = calib_conf();
    ConfigManager::Instance()->GetCalibConf()->DVR.VoiceRecording = 1;
    ASSERT_TRUE(ConfigManager::Instance()->WriteSerial(kVssSerial));
  }
  void TearDown() override {
    // The manager is released while the ConfigManager singleton still exists, then the singleton
    // is destroyed so the next test starts from fresh settings.
    mManager.reset();
    ConfigManager::Destroy();
  }

  // The manager is built lazily on first use, so a test can change settings first, as
  // NoAudioQueueWithoutVssOrSound does. SubCodecInit runs before Start, and Start(0, 0) must
  // return 0.
  SubBufManager& Manager() {
    if (!mManager) {
      mManager = std::make_unique<SubBufManager>(mClock);
      mManager->SubCodecInit();
      EXPECT_EQ(mManager->Start(0, 0), 0);
    }
    return *mManager;
  }
  void Video(const std::string& unit, bool key) {
    // The send calls take a non-const char pointer, so the string's bytes are passed as they are
    // through a const_cast.
    Manager().SendOnvifFrame(const_cast<char*>(unit.data()), static_cast<int>(unit.size()), key);
  }
  void Audio(const std::string& frame) {
    Manager().SendOnvifaFrame(const_cast<char*>(frame.data()), static_cast<int>(frame.size()));
  }

  TestRoot mRoot;
  RecordingNeighbours mNeighbours;
  // Collects the manager's log lines, which the loss test counts and searches.
  LogCapture mLog;
  // Handed to the manager, so loss reports follow Advance rather than real time.
  FakeClock mClock;
  std::unique_ptr<SubBufManager> mManager;
};

TEST_F(SubBufManagerTest, StreamBeginsAtTheFirstKeyFrameAudioWithIt) {
  Manager().SetOnvifStream(true);
  Video(Unit('p', 100), false);
  Audio("early!");
  Video(Unit('q', 120), false);
  // This is the first key frame. Video and audio sent before it ('p', 'q' and "early!") never
  // reach the queues; what follows it does.
  Video(Unit('k', 3000), true);
  Audio("after!");
  Video(Unit('r', 140), false);
  std::vector<std::string> units;
  while (std::optional<std::string> body = Take(substream::kVideoKey, substream::kVideoType)) {
    // Every video message body has the fixed size kVideoBodySize, whatever the unit's length.
    EXPECT_EQ(body->size(), substream::kVideoBodySize);
    units.push_back(UnitOf(*body));
  }
  EXPECT_EQ(units, (std::vector<std::string>{Unit('k', 3000), Unit('r', 140)}));
  EXPECT_EQ(Take(substream::kAudioKey, substream::kAudioType), std::optional<std::string>("after!"));
  EXPECT_EQ(Take(substream::kAudioKey, substream::kAudioType), std::nullopt);
}

TEST_F(SubBufManagerTest, SizesAtTheLimits) {
  Manager().SetOnvifStream(true);
  Video(Unit('k', 71672), true);
  Video(Unit('x', 71673), false);
  Audio(Unit('a', 6));
  Audio(Unit('b', 768));
  const std::optional<std::string> body = Take(substream::kVideoKey, substream::kVideoType);
  ASSERT_TRUE(body.has_value());
  // A 71672-byte unit still travels in the full 71680-byte body.
  EXPECT_EQ(body->size(), 71680u);
  EXPECT_EQ(UnitOf(*body), Unit('k', 71672));
  EXPECT_EQ(Take(substream::kVideoKey, substream::kVideoType), std::nullopt);
  // Audio frames of 6 and 768 bytes both pass unchanged.
  EXPECT_EQ(Take(substream::kAudioKey, substream::kAudioType)->size(), 6u);
  EXPECT_EQ(Take(substream::kAudioKey, substream::kAudioType)->size(), 768u);
}

TEST_F(SubBufManagerTest, KeyFrameTooLongNeverStartsTheStream) {
  Manager().SetOnvifStream(true);
  // The oversized key frame is dropped, so the stream is still waiting for a key frame and the P
  // frame after it is dropped too.
  Video(Unit('k', 71673), true);
  Video(Unit('p', 100), false);
  EXPECT_EQ(Take(substream::kVideoKey, substream::kVideoType), std::nullopt);
}

// Run alone (a ctest case of its own): the namespace's first queue has id 0.
TEST_F(SubBufManagerTest, FirstQueueOfTheNamespaceHasIdZero) {
  Manager().SetOnvifStream(true);
  EXPECT_EQ(Manager().videoQueueId(), 0);
  Video(Unit('k', 10), true);
  EXPECT_TRUE(Take(substream::kVideoKey, substream::kVideoType).has_value());
}

TEST_F(SubBufManagerTest, OffRemovesTheQueuesOnMakesFreshOnes) {
  // Turning the stream off removes both queues from the kernel, not just the manager's ids.
  // Turning it on again makes new ones with new ids and restarts the key-frame wait.
  Manager().SetOnvifStream(true);
  const int video = Manager().videoQueueId();
  const int audio = Manager().audioQueueId();
  Video(Unit('k', 10), true);
  Manager().SetOnvifStream(false);
  EXPECT_EQ(Manager().videoQueueId(), -1);
  EXPECT_EQ(Manager().audioQueueId(), -1);
  // msgget without IPC_CREAT fails here because both keys' queues were removed.
  EXPECT_LT(msgget(substream::kVideoKey, 0), 0);
  EXPECT_LT(msgget(substream::kAudioKey, 0), 0);
  // Sent while the stream is off, so it has no queue to go to and must not reappear once the
  // stream is back on.
  Video(Unit('p', 10), false);  // off: nowhere to go

  Manager().SetOnvifStream(true);
  EXPECT_NE(Manager().videoQueueId(), video);
  EXPECT_NE(Manager().audioQueueId(), audio);
  msqid_ds state{};
  ASSERT_EQ(msgctl(Manager().videoQueueId(), IPC_STAT, &state), 0);
  // Only the owner's read and write bits are expected on the new queue.
  EXPECT_EQ(state.msg_perm.mode & 0777, 0600u);
  // The key-frame wait begins again.
  Video(Unit('p', 10), false);
  EXPECT_EQ(Take(substream::kVideoKey, substream::kVideoType), std::nullopt);
  Video(Unit('k', 20), true);
  EXPECT_EQ(UnitOf(*Take(substream::kVideoKey, substream::kVideoType)), Unit('k', 20));
}

TEST_F(SubBufManagerTest, NoAudioQueueWithoutVssOrSound) {
  // With sound off, only the video queue is made, and the audio id stays -1.
  ConfigManager::Instance()->GetCalibConf()->DVR.VoiceRecording = 0;
  Manager().SetOnvifStream(true);
  EXPECT_GE(Manager().videoQueueId(), 0);
  EXPECT_EQ(Manager().audioQueueId(), -1);
}

TEST_F(SubBufManagerTest, FullQueueLosesFramesWithoutBlockingAndSaysSoOnce) {
  Manager().SetOnvifStream(true);
  // Room for two video messages; nobody reads.
  msqid_ds state{};
  ASSERT_EQ(msgctl(Manager().videoQueueId(), IPC_STAT, &state), 0);
  // msg_qbytes limits the total body bytes on the queue, so exactly two video messages fit.
  state.msg_qbytes = 2 * substream::kVideoBodySize;
  ASSERT_EQ(msgctl(Manager().videoQueueId(), IPC_SET, &state), 0);
  Video(Unit('k', 10), true);
  // The key frame and the first P frame fill the queue. The remaining 29 P frames fail without
  // blocking, yet only the first failure is logged.
  for (int i = 0; i < 30; ++i) Video(Unit('p', 10), false);
  EXPECT_EQ(mLog.Count("main ssmsgsnd fail."), 1) << mLog.Text();
  mClock.Advance(SubBufManager::kLossReportEvery);
  // After kLossReportEvery one more failure, the 30th lost frame, produces a running count in the
  // log.
  Video(Unit('p', 10), false);
  EXPECT_TRUE(mLog.Contains("frames lost so far")) << mLog.Text();
  // The reader is back.
  Take(substream::kVideoKey, substream::kVideoType);
  Video(Unit('p', 10), false);
  EXPECT_TRUE(mLog.Contains("sends again after 30 lost frames")) << mLog.Text();
}

// 720x480 display pictures, encoded by the sub-stream's own encoder while
// the stream is on: units at 640x480 that ffprobe reads, from a key frame.
TEST_F(SubBufManagerTest, LivePicturesAreEncodedOnlyWhileStreaming) {
  // A mid-grey picture of kSlotBytes bytes. It is described by a V4L2BUF_t with the sub-stream's
  // input size, and its Y plane points at this buffer.
  std::vector<uint8_t> picture(SubBufManager::kSlotBytes, 128);
  V4L2BUF_t frame{};
  frame.width = SubBufManager::kInWidth;
  frame.height = SubBufManager::kInHeight;
  frame.vir_y = picture.data();
  Manager().SetSubFrame(&frame);
  // Off: the picture is not kept, so nothing is encoded when the stream
  // goes on.
  Manager().SetOnvifStream(true);
  EXPECT_FALSE(WaitUntil([] { return Take(substream::kVideoKey, substream::kVideoType).has_value(); },
                         std::chrono::milliseconds(300)));
  std::vector<std::string> units;
  int n = 0;
  // Each poll draws a 0..255 ramp into row n % 400, so successive pictures differ. The timestamp
  // advances 66666 µs per frame, rolling into the next second every 15 frames; for example, n = 16
  // gives base + 1 s and 66666 µs. Each poll feeds the frame, drains the video queue, and stops
  // once 20 units are collected.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (size_t x = 0; x < SubBufManager::kInWidth; ++x) picture[(n % 400) * SubBufManager::kInWidth + x] = x & 0xFF;
        frame.tv_sec = 1767225600 + n / 15;
        frame.tv_usec = (n % 15) * 66666;
        ++n;
        Manager().SetSubFrame(&frame);
        while (std::optional<std::string> body = Take(substream::kVideoKey, substream::kVideoType)) {
          units.push_back(UnitOf(*body));
        }
        return units.size() >= 20;
      },
      WaitBound(), std::chrono::milliseconds(20)));
  const std::string path = mRoot.path() + "/live.h264";
  std::ofstream file(path, std::ios::binary);
  // The units are written back to back as a raw H.264 elementary stream, which ffprobe reads.
  for (const std::string& unit : units) file << unit;
  file.close();
  const std::optional<VideoStreamProbe> probe = ProbeVideoStream(path);
  ASSERT_TRUE(probe.has_value());
  // The 720x480 input comes out at 640x480, in the Main profile.
  EXPECT_EQ(probe->width, 640);
  EXPECT_EQ(probe->height, 480);
  EXPECT_EQ(probe->profile, "Main");
  const std::vector<int> keys = KeyFrameIndexes(path);
  ASSERT_FALSE(keys.empty());
  // The first key frame is at index 0, so the stream begins with a key frame.
  EXPECT_EQ(keys.front(), 0);
}

}  // namespace
