// End to end on this machine: the encode stage (libx264 behind the hardware
// encoder's calls, FFmpeg's AAC, the subtitle collector reading a real
// state board) fills its normal queues from camera frames and microphone
// blocks; the MP4 writer, on its own stream source (the encode stage's
// encoders), writes them as the recorder does. ffprobe and ffmpeg read the
// file: every stream, a clean decode, and the driving data of the board as
// it changed while recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "main/kora/camera/v4l2_buf.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/record/codec_manager.h"
#include "main/kora/record/record_encoder.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/platform_clock.h"
#include "tests/main/kora/record/record_packets.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/ffprobe_json.h"
#include "tests/support/media_probe.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

constexpr long kS = kRecordTestSecond;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// An NV12 picture handed over as a camera hands its frames, changed a
// little each time.
class CameraPicture {
 public:
  CameraPicture() : mBytes(static_cast<size_t>(kWidth) * kHeight * 3 / 2, 128) {
    mFrame.width = kWidth;
    mFrame.height = kHeight;
  }
  V4L2BUF_t* At(const timeval& time) {
    ++mCount;
    for (int x = 0; x < kWidth; ++x) mBytes[static_cast<size_t>(mCount % kHeight) * kWidth + x] = static_cast<uint8_t>(x);
    mFrame.vir_y = mBytes.data();
    mFrame.tv_sec = static_cast<uint32_t>(time.tv_sec);
    mFrame.tv_usec = static_cast<uint32_t>(time.tv_usec);
    return &mFrame;
  }

 private:
  std::vector<uint8_t> mBytes;
  V4L2BUF_t mFrame{};
  int mCount = 0;
};

class RecordEncoderStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
    ASSERT_TRUE(mExecutor.Start()) << mExecutor.Output();
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    mBoard = Singleton<SharedManager>::Instance()->GetMemory();
    ASSERT_TRUE(ConfigManager::Instance()->WriteSerial("21030c410752550119"));
    ConfigManager::Instance()->GetCalibConf()->Speed.Type = 0;
  }
  void TearDown() override {
    PlatformClock::Use(nullptr);
    CodecManager::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  TestRoot mRoot;
  ExecutorProcess mExecutor{mRoot};
  SharedData* mBoard = nullptr;
};

// The texts of the file's subtitle stream (the muxer's empty samples left
// out).
std::vector<std::string> SubtitleTexts(const std::string& path) {
  std::vector<std::string> texts;
  const nlohmann::json samples = FfprobeJson("-show_packets -show_data -select_streams s", path)["packets"];
  for (const auto& sample : samples) {
    if (sample["size"] != "2") texts.push_back(FfprobeBytes(sample["data"]));
  }
  return texts;
}

TEST_F(RecordEncoderStageTest, WriterStoresTheEncodeStagesPacketsAndTheBoardsDrivingData) {
  mBoard->SetSpeed(31);
  mBoard->CameraID = 2;
  FakeClock wall(kS);
  PlatformClock::Use(&wall);
  const __recorder_type spec = RecordTestSpec(kWidth, kHeight, 60000);
  CodecManager* stage = CodecManager::Instance();
  ASSERT_TRUE(stage->Init(&spec));
  ASSERT_EQ(stage->Start(0, 0), 0);
  stage->SetRecStatus(true);
  std::atomic<int> queued{0};
  stage->SetNorNotify([&queued] { ++queued; });

  // Frames at 30 a second from S.5 and a microphone block every 1024/22050 s;
  // the speed changes at S+2 and shows in the texts from a little later.
  CameraPicture camera;
  const uint8_t silence[CodecManager::kAudioBlockBytes] = {};
  long audioMs = 500;
  int expected = 0;
  bool changed = false;
  for (long frame = 0; frame < 105; ++frame) {
    const long ms = 500 + frame * 1000 / 30;
    if (!changed && ms >= 2000) {
      mBoard->SetSpeed(87);
      changed = true;
    }
    stage->SetFrame(camera.At(At(kS, ms)), 0);
    if (ms >= 1000) ++expected;
    // Each frame encoded (or, in the first second, let go) before the next,
    // as a camera at 30 a second leaves the encoder time: a loaded machine
    // must not fill the ring, which drops what does not fit.
    ASSERT_TRUE(WaitUntil([&] { return stage->PendingFrames(0) == 0 && queued.load() >= expected; })) << frame;
    for (; audioMs <= ms; audioMs += 1024 * 1000 / 22050) {
      wall.SetWall(kS);
      wall.Advance(std::chrono::milliseconds(audioMs));
      CodecManager::AudioCallback(stage, const_cast<uint8_t*>(silence), sizeof(silence));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return stage->Queue(CodecManager::NOR_AUDIO).Size() >= 40; }));

  // As the recorder writes them: video and sound in capture order.
  std::vector<RecordedPacket> packets;
  for (const QPacketPtr& packet : stage->Queue(CodecManager::NOR_FRONT_VIDEO).Packets()) packets.push_back({packet, false});
  for (const QPacketPtr& packet : stage->Queue(CodecManager::NOR_AUDIO).Packets()) packets.push_back({packet, true});
  std::stable_sort(packets.begin(), packets.end(), [](const RecordedPacket& a, const RecordedPacket& b) {
    return timercmp(&a.packet->time, &b.packet->time, <);
  });
  const std::string path = RecordTestPath("from_the_encode_stage.mp4");
  RecordEncoder writer(&spec);  // the encode stage's own streams
  ASSERT_TRUE(writer.Open(path.c_str(), 0));
  EXPECT_EQ(WriteRecording(writer, packets), packets.size());
  EXPECT_EQ(writer.Close(0), 0);

  const nlohmann::json streams = FfprobeJson("-show_streams", path)["streams"];
  ASSERT_EQ(streams.size(), 3u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["width"], kWidth);
  EXPECT_EQ(streams[1]["codec_name"], "aac");
  EXPECT_EQ(streams[1]["sample_rate"], "22050");
  EXPECT_EQ(streams[2]["codec_name"], "mov_text");
  EXPECT_EQ(KeyFrameIndexes(path).front(), 0);
  EXPECT_EQ(DecodeComplaints(path), std::string());

  const std::vector<std::string> texts = SubtitleTexts(path);
  ASSERT_GE(texts.size(), 20u);  // about ten a second
  const auto speed = [](const std::string& text) {
    return nlohmann::json::parse(text, nullptr, false).value("SPEED", -1);
  };
  EXPECT_EQ(speed(texts.front()), 31);
  EXPECT_EQ(speed(texts.back()), 87);
  EXPECT_EQ(nlohmann::json::parse(texts.front())["MODEL"], "KORA7SE");
  EXPECT_EQ(nlohmann::json::parse(texts.front())["SERIAL"], "210312A7RU0125");
}

}  // namespace
