// The recorder on a simulated card: real packet queues (the encode stage's,
// filled here as its thread fills them, from packets of the hardware
// encoder's stand-in and FFmpeg's AAC with the capture times a test gives),
// the real writer and storage; the card laid out by the storage's start-up
// check through the simulated executor. Files are read with ffprobe and
// ffmpeg. The recorder's thread runs freely; the feeder waits for it to
// catch up after each second, as a camera at 30 frames a second would.
#include "main/kora/record/record_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/device/device_sdcard.h"
#include "main/kora/record/codec_manager.h"
#include "main/kora/record/record_storage.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/platform_clock.h"
#include "tests/main/kora/record/record_packets.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/ffprobe_json.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_probe.h"
#include "tests/support/read_host_file.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

constexpr long kS = kRecordTestSecond;
constexpr uint32_t kMain = 0x01;
constexpr uint32_t kTwoCameras = 0x03;
constexpr uint32_t kFullHdTwoCameras = 0x13;
constexpr int kWidth = 640;  // RecResolution 1 records 640x480
constexpr int kHeight = 480;

// One second of packets (a key frame and 29 others, the sound of a second)
// encoded once; every second fed is a copy of it with its own times.
class SecondOfPackets {
 public:
  SecondOfPackets() : mVideo(kWidth, kHeight, 400000, 16), mStreams(&mVideo, &mVideo, &mAudio) {
    for (int frame = 0; frame < 30; ++frame) mFrames.push_back(mVideo.Next(At(kS, frame * 1000 / 30), frame == 0));
    for (int block = 0; block < 22; ++block) mBlocks.push_back(mAudio.Next(At(kS, block * 1024000L / 22050)));
  }
  bool ok() const {
    for (const QPacketPtr& packet : mFrames) {
      if (packet == nullptr) return false;
    }
    for (const QPacketPtr& packet : mBlocks) {
      if (packet == nullptr) return false;
    }
    return mVideo.ok() && mAudio.ok();
  }
  RecordEncoder::StreamSource* streams() { return &mStreams; }
  // Copies stamped `ms` after kS.
  QPacketPtr Frame(long ms, int channel) const {
    QPacketPtr packet = mFrames[static_cast<size_t>((ms % 1000) * 30 / 1000)]->Copy();
    packet->time = At(kS, ms);
    packet->channel = channel;
    return packet;
  }
  QPacketPtr Block(long ms) const {
    QPacketPtr packet = mBlocks[static_cast<size_t>(ms / 50 % 22)]->Copy();
    packet->time = At(kS, ms);
    return packet;
  }

 private:
  VideoPackets mVideo;
  AudioPackets mAudio;
  TestStreams mStreams;
  std::vector<QPacketPtr> mFrames;
  std::vector<QPacketPtr> mBlocks;
};

SecondOfPackets& Packets() {
  static SecondOfPackets* packets = new SecondOfPackets();
  return *packets;
}

class RecordManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Packets().ok());
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
    ASSERT_TRUE(mExecutor.Start()) << mExecutor.Output();
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    mBoard = Singleton<SharedManager>::Instance()->GetMemory();
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
    conf.DVR.RecResolution = 1;
    conf.DVR.RecBitrate = 0;
    conf.DVR.RecordPreTime = 5;
    conf.DVR.RecordPostTime = 5;
    conf.DVR.VoiceRecording = true;
    conf.DVR.DrivingLog = true;
    conf.DVR.RecordRatio = 0;
    DeviceSdcard::ResetRepairAttempted();
    DeviceSdcard& card = *DeviceSdcard::Instance();
    ASSERT_EQ(card.Mount(), DeviceSdcard::kNeedFormat);
    ASSERT_EQ(card.Format(false), 0);
    ASSERT_TRUE(card.MountVfat(false, nullptr));
    PlatformClock::Use(&mClock);
    ASSERT_TRUE(CodecManager::Adopt(new CodecManager(mClock)));
    mCodec = CodecManager::Peek();
  }
  void TearDown() override {
    RecordManager::Destroy();
    CodecManager::Destroy();
    PlatformClock::Use(nullptr);
    for (auto& row : RecordStorage::dirs_) row.files.clear();
    RecordStorage::Destroy();
    DeviceSdcard::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  RecordManager* Start(uint32_t cameras = kMain, bool run = true) {
    RecordStorage::SetStorageRatio();
    EXPECT_TRUE(RecordManager::Adopt(new RecordManager(mClock, cameras, Packets().streams())));
    mRecorder = RecordManager::Peek();
    mChannels = (cameras & 0x02) != 0 && (cameras & 0x10) == 0 ? 2 : 1;
    if (run) {
      EXPECT_EQ(mRecorder->Start(0, 0), 0);
    }
    return mRecorder;
  }
  // The card checked and recording started (message 255).
  void StartRecording() {
    ASSERT_EQ(mRecorder->Send(RECORD_MSG_INIT), 1u);
    ASSERT_TRUE(WaitUntil([&] { return mRecorder->GetCheckStorage() == 1 && mBoard->GetRecord(); }))
        << mExecutor.Log();
  }

  // Packets from `fromMs` to `toMs` after kS into the queues, as the encode
  // stage's thread puts them; a second at a time, each followed by a wait
  // for the recorder to take them (when a normal file is open).
  void Feed(long fromMs, long toMs, bool audio = true) {
    long frame = (fromMs * 30 + 999) / 1000;
    long block = audio ? (fromMs * 22050 + 1024000 - 1) / 1024000 : LONG_MAX;
    for (long second = fromMs / 1000; second * 1000 < toMs; ++second) {
      mClock.SetWall(kS + second);  // the time the camera stamps its frames with
      for (;;) {
        const long videoMs = frame * 1000 / 30;
        const long audioMs = block == LONG_MAX ? LONG_MAX : block * 1024000 / 22050;
        const long next = std::min(videoMs, audioMs);
        if (next >= toMs || next >= (second + 1) * 1000) break;
        if (videoMs <= audioMs) {
          PutVideo(videoMs);
          ++frame;
        } else {
          PutAudio(audioMs);
          ++block;
        }
      }
      CatchUp();
    }
  }
  void PutVideo(long ms) {
    Trim();
    for (int channel = 0; channel < mChannels; ++channel) {
      QPacketPtr packet = Packets().Frame(ms, channel);
      if (channel == 0) {
        Put(CodecManager::PRE_DSM_VIDEO, packet->Copy(), ms);
        Put(CodecManager::PRE_EVT_FRONT_VIDEO, packet->Copy(), ms);
        Put(CodecManager::NOR_FRONT_VIDEO, packet, ms);
      } else {
        Put(CodecManager::PRE_EVT_REAR_VIDEO, packet->Copy(), ms);
        Put(CodecManager::NOR_REAR_VIDEO, packet, ms);
      }
    }
    if (mRecorder != nullptr) mRecorder->NorNotify();
  }
  void PutAudio(long ms) {
    Trim();
    QPacketPtr packet = Packets().Block(ms);
    Put(CodecManager::PRE_DSM_AUDIO, packet->Copy(), ms);
    Put(CodecManager::PRE_EVT_AUDIO, packet->Copy(), ms);
    Put(CodecManager::NOR_AUDIO, packet, ms);
  }
  // Into one queue, unless the test leaves it out there.
  void Put(CodecManager::PacketQueue queue, QPacketPtr packet, long ms) {
    if (mLeftOut && mLeftOut(queue, ms)) return;
    mCodec->Queue(queue).Put(std::move(packet));
  }
  // While nothing records, the encode stage keeps its queues short.
  void Trim() {
    if (mCodec->GetRecStatus()) return;
    mCodec->NorOverQueueCheck();
    mCodec->EvtOverQueueCheck();
    mCodec->DsmOverQueueCheck();
  }
  // Waits until the recorder wrote what was fed (its normal queues are
  // empty but for what waits for the next file), or trimmed it.
  void CatchUp() {
    if (!mCodec->GetRecStatus() || !WritingNormalFile()) return;
    ASSERT_TRUE(WaitUntil([&] {
      return mCodec->Queue(CodecManager::NOR_FRONT_VIDEO).Size() <= 1 &&
             mCodec->Queue(CodecManager::NOR_REAR_VIDEO).Size() <= 1 && mCodec->Queue(CodecManager::NOR_AUDIO).Size() <= 2;
    })) << mCodec->Queue(CodecManager::NOR_FRONT_VIDEO).Size() << " " << mCodec->Queue(CodecManager::NOR_AUDIO).Size();
  }

  bool WritingNormalFile() const {
    for (const _file_info_type& file : Recordings(RECORD_TYPE_NOR, ".mp4")) {
      if (file.complete == 0) return true;
    }
    return false;
  }
  std::vector<_file_info_type> Files(__record_type dir) const { return RecordStorage::Instance()->FileList(dir); }
  // The recordings of `dir` whose names end in `suffix` ("_NOR.mp4").
  std::vector<_file_info_type> Recordings(__record_type dir, const std::string& suffix) const {
    std::vector<_file_info_type> found;
    for (const _file_info_type& file : Files(dir)) {
      const std::string name = file.name;
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found.push_back(file);
      }
    }
    return found;
  }
  bool WaitForRecording(__record_type dir, const std::string& suffix, size_t count = 1) {
    return WaitUntil([&] { return Recordings(dir, suffix).size() >= count; });
  }
  std::string CardFile(const char* dir, const std::string& name) const {
    return mRoot.Path(std::string("/mnt/sdcard/") + dir + "/" + name);
  }
  // The name a recording starting `ms` after kS gets (local time).
  static std::string NameAt(long ms, const std::string& tag) {
    const time_t seconds = kS + ms / 1000;
    struct tm local {};
    localtime_r(&seconds, &local);
    char name[64];
    std::snprintf(name, sizeof(name), "%04d%02d%02d_%02d%02d%02d_%s.mp4", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, tag.c_str());
    return name;
  }

  TestRoot mRoot;
  ExecutorProcess mExecutor{mRoot};
  RecordingNeighbours mNeighbours;
  FakeClock mClock{kS};
  SharedData* mBoard = nullptr;
  CodecManager* mCodec = nullptr;
  RecordManager* mRecorder = nullptr;
  int mChannels = 1;
  // Packets (queue, milliseconds after kS) the encode stage is to have
  // missed; none when empty.
  std::function<bool(CodecManager::PacketQueue, long)> mLeftOut;
};

double Seconds(const std::string& path) {
  return FfprobeSeconds(FfprobeJson("-show_format", path)["format"]["duration"]);
}

// What every recording must be: the slot's length, h264 + aac + mov_text
// starting on a key frame, a clean decode.
void ExpectPlayable(const std::string& path, bool sound = true) {
  SCOPED_TRACE(path);
  EXPECT_EQ(std::filesystem::file_size(path), RecordStorage::kSlotFileSize);
  const nlohmann::json streams = FfprobeJson("-show_streams", path)["streams"];
  ASSERT_GE(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  if (sound) {
    ASSERT_EQ(streams.size(), 3u) << streams.dump();
    EXPECT_EQ(streams[1]["codec_name"], "aac");
    EXPECT_EQ(streams[2]["codec_name"], "mov_text");
  }
  EXPECT_EQ(KeyFrameIndexes(path).front(), 0);
  EXPECT_EQ(DecodeComplaints(path), std::string());
}

TEST_F(RecordManagerTest, NormalFilesRollOverAndADrowsinessClipHoldsThePreAndPostSeconds) {
  LogCapture log;
  Start();
  Feed(0, 3000);  // before the card is ready: kept short, nothing written
  StartRecording();
  ASSERT_TRUE(WaitForRecording(RECORD_TYPE_NOR, "_NOR.mp4"));
  EXPECT_EQ(Recordings(RECORD_TYPE_NOR, "_NOR.mp4")[0].name, NameAt(0, "NOR"));
  EXPECT_EQ(mNeighbours.Count("DRVRecord::Start"), 1u);
  EXPECT_EQ(mNeighbours.Count("DRVCollector::Start"), 1u);
  EXPECT_EQ(mNeighbours.Count("SnapshotSDManager::initSnp"), 1u);

  Feed(3000, 20000);
  static const char kCode[] = "DRO";
  ASSERT_EQ(mRecorder->Send(RECORD_MSG_DSM_CLIP, const_cast<char*>(kCode)), 1u);
  ASSERT_TRUE(WaitForRecording(RECORD_TYPE_DSM, "_DRO.mp4"));
  // A second warning while the clip is open makes no second clip.
  ASSERT_EQ(mRecorder->Send(RECORD_MSG_DSM_CLIP, const_cast<char*>(kCode)), 1u);
  Feed(20000, 70000);
  ASSERT_TRUE(WaitForRecording(RECORD_TYPE_NOR, "_NOR.mp4", 2));
  mRecorder->ThreadStop();
  EXPECT_EQ(mRecorder->Send(RECORD_MSG_STOP), 0u);
  EXPECT_FALSE(mBoard->GetRecord());

  const std::vector<_file_info_type> normal = Recordings(RECORD_TYPE_NOR, "_NOR.mp4");
  ASSERT_EQ(normal.size(), 2u);
  EXPECT_EQ(normal[1].name, NameAt(60000, "NOR"));
  EXPECT_NEAR(Seconds(CardFile("NOR", normal[0].name)), 60.0, 0.2);
  EXPECT_NEAR(Seconds(CardFile("NOR", normal[1].name)), 10.0, 0.2);
  for (const _file_info_type& file : normal) {
    EXPECT_EQ(file.complete, 1) << file.name;
    ExpectPlayable(CardFile("NOR", file.name));
    // Its timings told once as it closed: its own take-over among them.
    EXPECT_EQ(log.Count("record timings NOR " + std::string(file.name) + ": "), 1) << log.Text();
    EXPECT_TRUE(log.Contains("take-overs 1 median")) << log.Text();
  }
  // The clip began at the first key frame of the five seconds kept before
  // the warning (at 20 s) and lasts pre + post.
  const std::vector<_file_info_type> clips = Recordings(RECORD_TYPE_DSM, "_DRO.mp4");
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].name, NameAt(15000, "DRO"));
  EXPECT_EQ(clips[0].complete, 1);
  EXPECT_NEAR(Seconds(CardFile("DSM", clips[0].name)), 10.0, 0.2);
  ExpectPlayable(CardFile("DSM", clips[0].name));
  EXPECT_EQ(mNeighbours.Count("ZodiManager::"), 0u);  // not the ZodiTech back-end
  EXPECT_TRUE(Recordings(RECORD_TYPE_EVT, ".mp4").empty());
}

// Recording asked for before the camera gave a frame: the first file waits
// for the first key frame and is named after it, not after the moment the
// recorder was asked; the next one is cut 60 s of capture time later.
TEST_F(RecordManagerTest, AFileStartedBeforeTheFirstFrameIsNamedAfterIt) {
  Start();
  StartRecording();  // the clock reads kS: nothing queued yet
  // The camera's first frames come a second later, from the middle of a
  // second: none of them a key frame to begin a file with.
  mClock.SetWall(kS + 1);
  for (long ms = 1500; ms < 2000; ms += 100) PutVideo(ms);
  Feed(2000, 65000);
  ASSERT_TRUE(WaitForRecording(RECORD_TYPE_NOR, "_NOR.mp4", 2));
  mRecorder->ThreadStop();

  const std::vector<_file_info_type> normal = Recordings(RECORD_TYPE_NOR, "_NOR.mp4");
  ASSERT_EQ(normal.size(), 2u);
  EXPECT_EQ(normal[0].name, NameAt(2000, "NOR"));
  EXPECT_EQ(normal[1].name, NameAt(62000, "NOR"));
  EXPECT_NEAR(Seconds(CardFile("NOR", normal[0].name)), 60.0, 0.2);
  ExpectPlayable(CardFile("NOR", normal[0].name));
}

// Handled in order: once the sub-stream message after them is, so are
// the messages sent before it.
#define EXPECT_HANDLED(test)                                                                   \
  do {                                                                                         \
    const size_t seen = (test)->mNeighbours.Count("SubBufManager::SetOnvifStream 1");          \
    ASSERT_EQ((test)->mRecorder->Send(RECORD_MSG_SUBSTREAM_ON), 1u);                           \
    ASSERT_TRUE(WaitUntil([&] {                                                                \
      return (test)->mNeighbours.Count("SubBufManager::SetOnvifStream 1") > seen;              \
    }));                                                                                       \
  } while (0)

TEST_F(RecordManagerTest, SendQueuesTenAndNothingInReplayMode) {
  Start(kMain, false);  // the thread does not run: nothing is taken
  mBoard->SetServiceOperationMode(static_cast<SERVICE_STATE>(8));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(mRecorder->Send(RECORD_MSG_STOP), 1u) << i;
  mBoard->SetServiceOperationMode(static_cast<SERVICE_STATE>(0));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(mRecorder->Send(RECORD_MSG_STOP), 1u) << i;
  EXPECT_EQ(mRecorder->Send(RECORD_MSG_STOP), 0u);
  mRecorder->ThreadStop();
  EXPECT_EQ(mRecorder->Send(RECORD_MSG_STOP), 0u);
}

TEST_F(RecordManagerTest, ProfilesHoldThePreAndPostTimesInTheLiveSettingsOnly) {
  calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  conf.DVR.RecordPreTime = 0;
  conf.DVR.RecordPostTime = 20;
  const std::string flash = mRoot.ReadFile("/dev/mtd3");
  Start(kMain, false);
  EXPECT_EQ(conf.DVR.RecordPreTime, 15);
  EXPECT_EQ(conf.DVR.RecordPostTime, 15);
  EXPECT_EQ(mRecorder->Specs()[RECORD_KIND_EVENT].duration, 30000u);
  EXPECT_EQ(mRecorder->Specs()[RECORD_KIND_DSM].duration, 30000u);
  EXPECT_EQ(mRecorder->Specs()[RECORD_KIND_NORMAL].duration, 60000u);
  EXPECT_EQ(mRoot.ReadFile("/dev/mtd3"), flash);
}

// Messages that must make no file, by the card's share preset or the hold.
struct QuietCase {
  const char* name;
  uint8_t ratio;
  std::vector<__record_msgid_type> messages;
  size_t normalFiles;  // listed at the end
};

class RecordManagerQuietTest : public RecordManagerTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(RecordManagerQuietTest, MessagesMakeNoClip) {
  const QuietCase& c = GetParam();
  ConfigManager::Instance()->GetCalibConf()->DVR.RecordRatio = c.ratio;
  Start();
  Feed(0, 6000);
  StartRecording();
  Feed(6000, 8000);
  static const char kCode[] = "PHO";
  for (__record_msgid_type id : c.messages) ASSERT_EQ(mRecorder->Send(id, const_cast<char*>(kCode)), 1u);
  EXPECT_HANDLED(this);
  Feed(8000, 10000);
  EXPECT_EQ(Recordings(RECORD_TYPE_NOR, "_NOR.mp4").size(), c.normalFiles);
  EXPECT_TRUE(Recordings(RECORD_TYPE_EVT, ".mp4").empty());
  EXPECT_TRUE(Recordings(RECORD_TYPE_DSM, ".mp4").empty());
}

INSTANTIATE_TEST_SUITE_P(Messages, RecordManagerQuietTest,
                         ::testing::Values(QuietCase{"all_normal", 9, {RECORD_MSG_EVENT_CLIP, RECORD_MSG_DSM_CLIP}, 1},
                                           QuietCase{"all_dsm", 10, {RECORD_MSG_NEW_NORMAL_FILE, RECORD_MSG_EVENT_CLIP}, 0},
                                           QuietCase{"held", 0, {RECORD_MSG_HOLD, RECORD_MSG_EVENT_CLIP, RECORD_MSG_DSM_CLIP}, 1}),
                         [](const ::testing::TestParamInfo<QuietCase>& info) { return info.param.name; });

TEST_F(RecordManagerTest, ANewNormalFileEndsTheHold) {
  Start();
  Feed(0, 6000);
  StartRecording();
  Feed(6000, 8000);
  ASSERT_EQ(mRecorder->Send(RECORD_MSG_HOLD), 1u);
  EXPECT_HANDLED(this);
  EXPECT_FALSE(mBoard->GetRecord());
  Feed(8000, 10000);
  ASSERT_EQ(mRecorder->Send(RECORD_MSG_NEW_NORMAL_FILE), 1u);
  ASSERT_TRUE(WaitForRecording(RECORD_TYPE_NOR, "_NOR.mp4", 2));
  static const char kCode[] = "YAW";
  ASSERT_EQ(mRecorder->Send(RECORD_MSG_DSM_CLIP, const_cast<char*>(kCode)), 1u);
  EXPECT_TRUE(WaitForRecording(RECORD_TYPE_DSM, "_YAW.mp4"));
}

// The camera flags name the files: the second camera records beside a
// 1280x720 main camera only.
struct TagCase {
  const char* name;
  uint32_t cameras;
  std::vector<std::string> normal;
  std::vector<std::string> event;
};

class RecordManagerTagTest : public RecordManagerTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(RecordManagerTagTest, FilesAreTaggedByChannel) {
  const TagCase& c = GetParam();
  LogCapture log;
  Start(c.cameras);
  Feed(0, 6000);
  StartRecording();
  Feed(6000, 8000);
  ASSERT_EQ(mRecorder->Send(RECORD_MSG_EVENT_CLIP), 1u);
  Feed(8000, 20000);  // the clip (five seconds before, five after) has ended
  ASSERT_TRUE(WaitUntil([&] { return RecordManagerTest::Recordings(RECORD_TYPE_EVT, ".mp4").size() == c.event.size(); }));
  mRecorder->ThreadStop();
  for (const std::string& tag : c.normal) {
    const std::vector<_file_info_type> files = Recordings(RECORD_TYPE_NOR, "_" + tag + ".mp4");
    ASSERT_EQ(files.size(), 1u) << tag;
    EXPECT_EQ(files[0].name, NameAt(1000, tag));
    ExpectPlayable(CardFile("NOR", files[0].name), tag != "NOR_CH1");
  }
  EXPECT_EQ(Recordings(RECORD_TYPE_NOR, ".mp4").size(), c.normal.size());
  for (const std::string& tag : c.event) {
    const std::vector<_file_info_type> files = Recordings(RECORD_TYPE_EVT, "_" + tag + ".mp4");
    ASSERT_EQ(files.size(), 1u) << tag;
    EXPECT_EQ(files[0].complete, 1) << tag;
    EXPECT_NEAR(Seconds(CardFile("EVT", files[0].name)), 10.0, 0.2) << tag;
    // Each channel's clip is closed once.
    EXPECT_EQ(log.Count(std::string("/EVT/") + files[0].name + ") length"), 1) << tag;
  }
  EXPECT_EQ(mNeighbours.Count("DRVCollector::SetGsenEvent"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cameras, RecordManagerTagTest,
                         ::testing::Values(TagCase{"main", kMain, {"NOR"}, {"EVT"}},
                                           TagCase{"two", kTwoCameras, {"NOR_CH0", "NOR_CH1"}, {"EVT_CH0", "EVT_CH1"}},
                                           TagCase{"full_hd_two", kFullHdTwoCameras, {"NOR"}, {"EVT"}}),
                         [](const ::testing::TestParamInfo<TagCase>& info) { return info.param.name; });

// The main camera's queues (its sound too) begin `frontMs` after the
// second camera's: its first second of capture is dropped, the second
// camera's is not.
std::function<bool(CodecManager::PacketQueue, long)> FrontFrom(long frontMs) {
  return [frontMs](CodecManager::PacketQueue queue, long ms) {
    return ms < frontMs && queue != CodecManager::NOR_REAR_VIDEO && queue != CodecManager::PRE_EVT_REAR_VIDEO;
  };
}

// Recording asked for while only the second camera has given frames: its
// file waits for the main camera's first key frame and begins in that
// second, so the two files of every minute carry the same start second.
TEST_F(RecordManagerTest, TheSecondCamerasFilesBeginInTheMainCamerasSecond) {
  Start(kTwoCameras);
  mLeftOut = FrontFrom(2000);
  Feed(0, 1000);
  StartRecording();
  EXPECT_HANDLED(this);  // the new normal file was asked for with the main camera's queue empty
  Feed(1000, 63000);
  ASSERT_TRUE(WaitForRecording(RECORD_TYPE_NOR, "_NOR_CH0.mp4", 2));
  ASSERT_TRUE(WaitForRecording(RECORD_TYPE_NOR, "_NOR_CH1.mp4", 2));
  mRecorder->ThreadStop();

  const std::vector<_file_info_type> front = Recordings(RECORD_TYPE_NOR, "_NOR_CH0.mp4");
  const std::vector<_file_info_type> rear = Recordings(RECORD_TYPE_NOR, "_NOR_CH1.mp4");
  ASSERT_EQ(front.size(), 2u);
  ASSERT_EQ(rear.size(), 2u);
  for (size_t minute = 0; minute < 2; ++minute) {
    const long startMs = 2000 + 60000 * static_cast<long>(minute);
    EXPECT_EQ(front[minute].name, NameAt(startMs, "NOR_CH0"));
    EXPECT_EQ(rear[minute].name, NameAt(startMs, "NOR_CH1"));
  }
  EXPECT_NEAR(Seconds(CardFile("NOR", rear[0].name)), 60.0, 0.2);
  ExpectPlayable(CardFile("NOR", rear[0].name), false);
}

// A main camera that gives no frame at all: the second camera's file waits
// for it no longer than its bound, then begins with its own first key frame.
TEST_F(RecordManagerTest, TheSecondCameraRecordsAloneWhenTheMainCameraGivesNothing) {
  LogCapture log;
  Start(kTwoCameras);
  mLeftOut = FrontFrom(LONG_MAX);
  Feed(0, 1000);
  StartRecording();
  EXPECT_HANDLED(this);
  Feed(1000, 3000);
  EXPECT_TRUE(Recordings(RECORD_TYPE_NOR, ".mp4").empty());
  mClock.Advance(RecordManager::kFrontKeyWait);
  Feed(3000, 5000);
  ASSERT_TRUE(WaitForRecording(RECORD_TYPE_NOR, "_NOR_CH1.mp4"));
  mRecorder->ThreadStop();
  const std::vector<_file_info_type> rear = Recordings(RECORD_TYPE_NOR, "_NOR_CH1.mp4");
  ASSERT_EQ(rear.size(), 1u);
  EXPECT_EQ(rear[0].name, NameAt(0, "NOR_CH1"));
  EXPECT_NEAR(Seconds(CardFile("NOR", rear[0].name)), 5.0, 0.2);
  EXPECT_TRUE(Recordings(RECORD_TYPE_NOR, "_NOR_CH0.mp4").empty());
  EXPECT_EQ(log.Count("no main camera key frame in 10 s: ch 1 starts alone"), 1) << log.Text();
}

// A restart (the encode stage flushed its queues, or a span asked for lies
// in the file being written) closes the normal file and starts recording
// again: the flags that let warnings and shocks make clips stay on.
TEST_F(RecordManagerTest, RestartsKeepRecordingAndClips) {
  Start();
  Feed(0, 6000);
  StartRecording();
  Feed(6000, 8000);
  EXPECT_EQ(mRecorder->ResetNotify(0), 0);
  EXPECT_HANDLED(this);
  // The new file begins at the next key frame and is named after it.
  Feed(8000, 10000);
  ASSERT_TRUE(WaitForRecording(RECORD_TYPE_NOR, "_NOR.mp4", 2));
  EXPECT_EQ(Recordings(RECORD_TYPE_NOR, "_NOR.mp4")[1].name, NameAt(8000, "NOR"));
  EXPECT_TRUE(mBoard->GetRecord());
  EXPECT_TRUE(mCodec->GetRecStatus());

  EXPECT_EQ(mRecorder->CheckRecTime(kS + 9, 5), 0);
  EXPECT_HANDLED(this);
  Feed(10000, 12000);
  ASSERT_TRUE(WaitForRecording(RECORD_TYPE_NOR, "_NOR.mp4", 3));
  EXPECT_TRUE(mBoard->GetRecord());
  static const char kCode[] = "DIS";
  ASSERT_EQ(mRecorder->Send(RECORD_MSG_DSM_CLIP, const_cast<char*>(kCode)), 1u);
  EXPECT_TRUE(WaitForRecording(RECORD_TYPE_DSM, "_DIS.mp4"));

  // A span that ended before the current file began: nothing restarts.
  EXPECT_EQ(mRecorder->CheckRecTime(kS + 2, 3), 0);
  EXPECT_HANDLED(this);
  Feed(12000, 13000);
  EXPECT_EQ(Recordings(RECORD_TYPE_NOR, "_NOR.mp4").size(), 3u);

  // Three flushes within a minute: the card is marked faulty, once.
  EXPECT_EQ(mRecorder->ResetNotify(1), 1);
  EXPECT_EQ(mRecorder->ResetNotify(1), 0);
  EXPECT_EQ(ConfigManager::Instance()->GetCalibConf()->SD_INFO.sd_err, 3);
}

// Pre-event queues whose sound and second camera begin a second after the
// main camera's first key frame (a microphone or camera that came later):
// the clip starts at that key frame and keeps every later packet, so the
// sound begins a second into the main camera's clip and the second camera's
// clip at its own first key frame.
TEST_F(RecordManagerTest, AnEventClipKeepsSoundAndSecondCameraThatBeginLater) {
  Start(kTwoCameras);
  Feed(0, 3000);
  StartRecording();
  Feed(3000, 6000);
  for (CodecManager::PacketQueue queue :
       {CodecManager::PRE_EVT_FRONT_VIDEO, CodecManager::PRE_EVT_AUDIO, CodecManager::PRE_EVT_REAR_VIDEO}) {
    mCodec->Queue(queue).Flush();
  }
  // The main camera's pre-event queue begins with frames before a key frame
  // (6.5 s), sound and the second camera a second after that key frame.
  mLeftOut = [](CodecManager::PacketQueue queue, long ms) {
    switch (queue) {
      case CodecManager::PRE_EVT_FRONT_VIDEO: return ms < 6500;
      case CodecManager::PRE_EVT_AUDIO:
      case CodecManager::PRE_EVT_REAR_VIDEO: return ms < 8000;
      default: return false;
    }
  };
  Feed(6000, 9000);
  ASSERT_EQ(mRecorder->Send(RECORD_MSG_EVENT_CLIP), 1u);
  Feed(9000, 18500);  // both channels' ten seconds, and a key frame past each
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<_file_info_type> clips = Recordings(RECORD_TYPE_EVT, ".mp4");
    return clips.size() == 2 && clips[0].complete == 1 && clips[1].complete == 1;
  }));
  mRecorder->ThreadStop();

  const std::vector<_file_info_type> front = Recordings(RECORD_TYPE_EVT, "_EVT_CH0.mp4");
  const std::vector<_file_info_type> rear = Recordings(RECORD_TYPE_EVT, "_EVT_CH1.mp4");
  ASSERT_EQ(front.size(), 1u);
  ASSERT_EQ(rear.size(), 1u);
  EXPECT_EQ(front[0].name, NameAt(7000, "EVT_CH0"));
  EXPECT_EQ(rear[0].name, NameAt(8000, "EVT_CH1"));
  const std::string frontFile = CardFile("EVT", front[0].name);
  ExpectPlayable(frontFile);
  ExpectPlayable(CardFile("EVT", rear[0].name), false);
  EXPECT_NEAR(Seconds(frontFile), 10.0, 0.2);
  EXPECT_NEAR(Seconds(CardFile("EVT", rear[0].name)), 10.0, 0.2);
  const nlohmann::json streams = FfprobeJson("-show_streams", frontFile)["streams"];
  ASSERT_EQ(streams.size(), 3u);
  const double soundStart = std::stod(streams[1]["start_time"].get<std::string>()) -
                            std::stod(streams[0]["start_time"].get<std::string>());
  EXPECT_NEAR(soundStart, 1.0, 0.1) << streams.dump();
  EXPECT_NEAR(std::stod(streams[1]["duration"].get<std::string>()), 9.0, 0.2) << streams.dump();
}

// Without a microphone the normal file still ends at its length, whether
// sound is recorded or not.
class RecordManagerSilentTest : public RecordManagerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecordManagerSilentTest, NormalFilesRollOverWithoutSound) {
  ConfigManager::Instance()->GetCalibConf()->DVR.VoiceRecording = GetParam();
  Start();
  Feed(0, 3000, false);
  StartRecording();
  Feed(3000, 65000, false);
  ASSERT_TRUE(WaitForRecording(RECORD_TYPE_NOR, "_NOR.mp4", 2));
  mRecorder->ThreadStop();
  const std::vector<_file_info_type> normal = Recordings(RECORD_TYPE_NOR, "_NOR.mp4");
  ASSERT_EQ(normal.size(), 2u);
  EXPECT_EQ(normal[1].name, NameAt(60000, "NOR"));
  EXPECT_NEAR(Seconds(CardFile("NOR", normal[0].name)), 60.0, 0.2);
  EXPECT_EQ(FfprobeJson("-show_streams -select_streams a", CardFile("NOR", normal[0].name))["streams"].size(),
            GetParam() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Voice, RecordManagerSilentTest, ::testing::Bool());

// A packet the writer cannot store: sixty in a row pass silently, the
// sixty-first is reported (and the card once), a stored one starts the
// count again.
TEST_F(RecordManagerTest, WriteFailuresAreReportedFromTheSixtyFirst) {
  LogCapture log;
  Start();
  Feed(0, 3000, false);
  StartRecording();
  Feed(3000, 5000, false);
  long ms = 5000;
  const auto putUnstorable = [&](int count) {
    for (int i = 0; i < count; ++i, ++ms) {
      auto packet = std::make_shared<QPacket>();
      av_packet_free(&packet->packet);
      packet->time = At(kS, ms);
      mCodec->Queue(CodecManager::NOR_FRONT_VIDEO).Put(packet);
    }
    mRecorder->NorNotify();
    ASSERT_TRUE(WaitUntil([&] { return mCodec->Queue(CodecManager::NOR_FRONT_VIDEO).Size() == 0; }));
  };
  putUnstorable(60);
  EXPECT_EQ(log.Count("[RECORD ERROR] FILE WRITE ERROR!!"), 0);
  putUnstorable(2);
  EXPECT_EQ(log.Count("[RECORD ERROR] FILE WRITE ERROR!!"), 2);
  EXPECT_EQ(log.Count("SD Error Notify"), 1);
  PutVideo(ms);
  ms += 33;
  putUnstorable(60);
  EXPECT_EQ(log.Count("[RECORD ERROR] FILE WRITE ERROR!!"), 2);
  EXPECT_EQ(mRecorder->ErrorNotify(), 0);
}

// Senders racing the shut-down: they find a closed queue, the last normal
// file is closed and plays.
TEST_F(RecordManagerTest, ShutDownWhileOthersSend) {
  Start();
  Feed(0, 3000);
  StartRecording();
  Feed(3000, 6000);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&, i] {
      while (!stop.load()) mRecorder->Send(i % 2 == 0 ? RECORD_MSG_SUBSTREAM_OFF : RECORD_MSG_COMPANION_START);
    });
  }
  mRecorder->ThreadStop();
  EXPECT_FALSE(mRecorder->IsRunning());
  EXPECT_EQ(mRecorder->Send(RECORD_MSG_START), 0u);
  stop.store(true);
  for (std::thread& sender : senders) sender.join();
  const std::vector<_file_info_type> normal = Recordings(RECORD_TYPE_NOR, "_NOR.mp4");
  ASSERT_EQ(normal.size(), 1u);
  EXPECT_EQ(normal[0].complete, 1);
  EXPECT_NEAR(Seconds(CardFile("NOR", normal[0].name)), 6.0, 0.2);
  ExpectPlayable(CardFile("NOR", normal[0].name));
}

// The offsets of the top-level boxes of type `type` in the MP4 at `path`.
std::vector<size_t> BoxOffsets(const std::string& path, const char* type) {
  const std::string bytes = ReadHostFile(path);
  std::vector<size_t> offsets;
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const auto* head = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const size_t size = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
    if (size < 8) break;
    if (bytes.compare(at + 4, 4, type) == 0) offsets.push_back(at);
    at += size;
  }
  return offsets;
}

// A power loss at `cut`: what the file held there on is gone (zeros up to
// the repair block; the slot keeps its length).
void CutAt(const std::string& path, size_t cut) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(cut));
  const std::string zeros(RecordStorage::kRepairBlockOffset - cut, '\0');
  file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// The start after a crash: the newest recording of each folder is sealed
// at its last whole second, or deleted when it has none; older ones are
// left as they are.
TEST_F(RecordManagerTest, TheNextStartSealsWhatACrashCut) {
  Start();
  Feed(0, 3000);
  StartRecording();
  Feed(3000, 8000);
  static const char kCode[] = "SMO";
  ASSERT_EQ(mRecorder->Send(RECORD_MSG_DSM_CLIP, const_cast<char*>(kCode)), 1u);
  ASSERT_TRUE(WaitForRecording(RECORD_TYPE_DSM, "_SMO.mp4"));
  Feed(8000, 16000);
  EXPECT_EQ(mRecorder->ResetNotify(0), 0);
  EXPECT_HANDLED(this);
  Feed(16000, 24000);
  ASSERT_TRUE(WaitForRecording(RECORD_TYPE_NOR, "_NOR.mp4", 2));
  mRecorder->ThreadStop();
  RecordManager::Destroy();

  const std::vector<_file_info_type> normal = Recordings(RECORD_TYPE_NOR, "_NOR.mp4");
  const std::vector<_file_info_type> clips = Recordings(RECORD_TYPE_DSM, "_SMO.mp4");
  ASSERT_EQ(normal.size(), 2u);
  ASSERT_EQ(clips.size(), 1u);
  const std::string older = CardFile("NOR", normal[0].name);
  const std::string newest = CardFile("NOR", normal[1].name);
  const std::string clip = CardFile("DSM", clips[0].name);
  const std::string olderBytes = ReadHostFile(older);
  const std::vector<size_t> fragments = BoxOffsets(newest, "moof");
  ASSERT_GE(fragments.size(), 5u);
  CutAt(newest, fragments[4] + 1000);  // inside the fifth second
  ASSERT_FALSE(BoxOffsets(clip, "moof").empty());
  CutAt(clip, BoxOffsets(clip, "moof")[0] + 16);  // inside the first second

  LogCapture log;
  Start();
  ASSERT_EQ(mRecorder->Send(RECORD_MSG_INIT), 1u);
  ASSERT_TRUE(WaitUntil([&] { return mRecorder->GetCheckStorage() == 1; }));
  EXPECT_TRUE(log.Contains(std::string("sealed /mnt/sdcard/NOR/") + normal[1].name));
  EXPECT_TRUE(log.Contains(std::string("no whole second in /mnt/sdcard/DSM/") + clips[0].name + ": deleted"));
  EXPECT_EQ(ReadHostFile(older), olderBytes);
  // Whole seconds before the cut are kept (the last of them may go too).
  EXPECT_GE(Seconds(newest), 1.0);
  EXPECT_LE(Seconds(newest), 4.2);
  ExpectPlayable(newest);
  EXPECT_FALSE(std::filesystem::exists(clip));
  EXPECT_TRUE(Recordings(RECORD_TYPE_DSM, ".mp4").empty());
}

}  // namespace
