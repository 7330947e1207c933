// The encode stage with its real encoders (libx264 behind the hardware
// encoder's calls, FFmpeg's AAC encoder) and, where sizes matter, a scripted
// encoder double; the amixer commands go to the simulated executor.
#include "main/kora/record/codec_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/camera/v4l2_buf.h"
#include "main/kora/config/config_manager.h"
#include "platform/platform_clock.h"
#include "platform/video_encoder_engine.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using Queue = CodecManager::PacketQueue;

constexpr long kS = 1767225600;  // the capture second the tests start in

__recorder_type Spec(uint32_t width, uint32_t height, int channels) {
  __recorder_type spec{};
  spec.kind = RECORD_KIND_NORMAL;
  for (__recorder_channel_type& channel : spec.channel) channel = {width, height, width, height, 4823449, 30, 1};
  spec.channels = channels;
  spec.duration = 60000;
  spec.voice = 1;
  spec.drivingLog = 1;
  return spec;
}

// An NV12 picture handed over as a camera hands its frames.
class Picture {
 public:
  Picture(int width, int height) : mWidth(width), mBytes(static_cast<size_t>(width) * height * 3 / 2, 128) {
    mFrame.width = static_cast<uint32_t>(width);
    mFrame.height = static_cast<uint32_t>(height);
  }

  // The frame of capture time sec.usec, its picture changed a little.
  V4L2BUF_t* At(long sec, long usec) {
    ++mCount;
    for (int x = 0; x < mWidth; ++x) mBytes[static_cast<size_t>(mCount % 64) * mWidth + x] = static_cast<uint8_t>(x);
    mFrame.vir_y = mBytes.data();
    mFrame.tv_sec = static_cast<uint32_t>(sec);
    mFrame.tv_usec = static_cast<uint32_t>(usec);
    return &mFrame;
  }

 private:
  int mWidth;
  std::vector<uint8_t> mBytes;
  V4L2BUF_t mFrame{};
  int mCount = 0;
};

// A board root with the simulated executor (the amixer commands), one for
// the whole suite; settings at their defaults for each test.
class CodecManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
    sRoot = new TestRoot();
    sExecutor = new ExecutorProcess(*sRoot);
    ASSERT_TRUE(sExecutor->Start()) << sExecutor->Output();
  }
  static void TearDownTestSuite() {
    delete sExecutor;
    delete sRoot;
    sExecutor = nullptr;
    sRoot = nullptr;
  }
  void SetUp() override { *ConfigManager::Instance()->GetCalibConf() = calib_conf(); }
  void TearDown() override { ConfigManager::Destroy(); }

  static calib_conf& Conf() { return *ConfigManager::Instance()->GetCalibConf(); }

  // A started manager for `spec`.
  std::unique_ptr<CodecManager> Started(const __recorder_type& spec, const Clock& clock = Clock::System()) {
    auto manager = std::make_unique<CodecManager>(clock);
    EXPECT_TRUE(manager->Init(&spec));
    EXPECT_EQ(manager->Start(0, 0), 0);
    return manager;
  }

  static std::vector<QPacketPtr> Packets(CodecManager& manager, Queue queue) {
    return manager.Queue(queue).Packets();
  }

  // Counts the video packets queued (the recorder's wake-up callback).
  static void CountVideo(CodecManager& manager, std::atomic<int>* count) {
    manager.SetNorNotify([count] { ++*count; });
  }

  static TestRoot* sRoot;
  static ExecutorProcess* sExecutor;
  RecordingNeighbours mNeighbours;
  LogCapture mLog;
};

TestRoot* CodecManagerTest::sRoot = nullptr;
ExecutorProcess* CodecManagerTest::sExecutor = nullptr;

TEST_F(CodecManagerTest, InitOpensTheStageAndTheEndClosesIt) {
  Conf().Miscellaneous.Snapshot_option = 1;  // the media library's clip muxer takes the sound
  {
    std::unique_ptr<CodecManager> manager = Started(Spec(320, 240, 2));
    EXPECT_EQ(manager->GetClassname(), "CodecMTh");
    EXPECT_TRUE(mLog.Contains("[ENC] ch 0 320x240 -> 320x240 30 fps 4823449 bit/s"));
    EXPECT_TRUE(mLog.Contains("[ENC] ch 1 320x240 -> 320x240 30 fps 4823449 bit/s"));
    EXPECT_TRUE(mLog.Contains("SDL_INIT_AUDIO not initialized"));  // no microphone in this test
    EXPECT_EQ(VeGetSpeed(), 320);
    __video_codec_type* info = nullptr;
    manager->GetVCodecInfo(info, 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->outWidth, 320u);
    ASSERT_GT(info->headerLength, 8u);
    EXPECT_EQ(info->header[4] & 0x1F, 7);  // an SPS first
    __audio_codec_type* audio = nullptr;
    manager->GetACodecInfo(audio);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->frameBytes, 2048);
    EXPECT_EQ(audio->context->sample_rate, 22050);
    EXPECT_LE(audio->context->bit_rate, 192000);
    EXPECT_TRUE(WaitUntil([&] { return mNeighbours.Count("SubtitleCollector::Build") >= 2; }));
    EXPECT_FALSE(manager->Init(nullptr));
  }
  EXPECT_TRUE(sExecutor->WaitForLog("amixer sset 'Headphone',0 on"));
  EXPECT_TRUE(sExecutor->WaitForLog("amixer sset 'Left Input Mixer MIC1 Boost',0 on"));
  std::vector<std::string> calls;
  for (const std::string& call : mNeighbours.Calls()) {
    if (call != "SubtitleCollector::Build") calls.push_back(call);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"trevo_open", "SubBufManager::Init", "SubBufManager::Delete",
                                             "trevo_close"}));
}

// Frames of both cameras stamped S.5 to S+2.9: the partial second S is
// never encoded, each later second starts with a key frame, and the packets
// go into their queues, the front ones sharing one data buffer.
TEST_F(CodecManagerTest, EncodesFromTheFirstWholeSecondWithAKeyEachSecond) {
  mNeighbours.SetSubtitleText("{\"SPEED\": 42}");
  FakeClock wall(kS);
  PlatformClock::Use(&wall);
  std::unique_ptr<CodecManager> manager = Started(Spec(320, 240, 2));
  std::atomic<int> queued{0};
  CountVideo(*manager, &queued);
  Picture front(320, 240);
  Picture rear(320, 240);
  const uint8_t silence[CodecManager::kAudioBlockBytes] = {};

  // Sound before the first frame is not kept.
  CodecManager::AudioCallback(manager.get(), const_cast<uint8_t*>(silence), sizeof(silence));
  EXPECT_FALSE(manager->AVSync());
  int expected = 0;
  for (long tenth = 5; tenth <= 29; ++tenth) {
    const long sec = kS + tenth / 10;
    const long usec = (tenth % 10) * 100000;
    manager->SetFrame(front.At(sec, usec), 0);
    manager->SetFrame(rear.At(sec, usec), 1);
    // A block of sound with each frame, on the wall clock of that moment.
    wall.SetWall(sec);
    CodecManager::AudioCallback(manager.get(), const_cast<uint8_t*>(silence), sizeof(silence));
    if (sec > kS) expected += 2;
    ASSERT_TRUE(WaitUntil([&] { return queued.load() == expected; })) << tenth;
  }
  ASSERT_TRUE(WaitUntil([&] { return manager->Queue(CodecManager::NOR_AUDIO).Size() >= 15; }));
  EXPECT_TRUE(manager->AVSync());
  PlatformClock::Use(nullptr);

  const auto nor = Packets(*manager, CodecManager::NOR_FRONT_VIDEO);
  const auto dsm = Packets(*manager, CodecManager::PRE_DSM_VIDEO);
  const auto evt = Packets(*manager, CodecManager::PRE_EVT_FRONT_VIDEO);
  ASSERT_EQ(nor.size(), 20u);
  ASSERT_EQ(dsm.size(), 20u);
  ASSERT_EQ(evt.size(), 20u);
  for (size_t i = 0; i < nor.size(); ++i) {
    const timeval& time = nor[i]->time;
    EXPECT_EQ(time.tv_sec, kS + 1 + static_cast<long>(i) / 10) << i;
    EXPECT_EQ(time.tv_usec, static_cast<long>(i % 10) * 100000) << i;
    EXPECT_EQ(nor[i]->IsKey(), i % 10 == 0) << i;
    EXPECT_EQ(nor[i]->channel, 0);
    // One data buffer for the three queues; each has its own subtitle.
    EXPECT_EQ(dsm[i]->packet->data, nor[i]->packet->data);
    EXPECT_EQ(evt[i]->packet->data, nor[i]->packet->data);
    ASSERT_EQ(nor[i]->extraSize, 13u) << i;  // a frame every 100 ms: each gets the text
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(nor[i]->extra.get()), 13), "{\"SPEED\": 42}");
    EXPECT_NE(dsm[i]->extra.get(), nor[i]->extra.get());
    EXPECT_NE(evt[i]->extra.get(), nor[i]->extra.get());
  }
  // A key frame carries the stream header before its picture.
  __video_codec_type* info = nullptr;
  manager->GetVCodecInfo(info, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::memcmp(nor[0]->packet->data, info->header.get(), info->headerLength), 0);

  const auto rearNor = Packets(*manager, CodecManager::NOR_REAR_VIDEO);
  const auto rearEvt = Packets(*manager, CodecManager::PRE_EVT_REAR_VIDEO);
  ASSERT_EQ(rearNor.size(), 20u);
  ASSERT_EQ(rearEvt.size(), 20u);
  for (size_t i = 0; i < rearNor.size(); ++i) {
    EXPECT_EQ(rearNor[i]->channel, 1);
    EXPECT_EQ(rearNor[i]->IsKey(), i % 10 == 0) << i;
    EXPECT_EQ(rearEvt[i]->packet->data, rearNor[i]->packet->data);
    EXPECT_EQ(rearNor[i]->extraSize, 0u);  // the subtitle goes with the front video only
  }

  // Sound: nothing from the first second, the same packets in its three
  // queues.
  const auto audio = Packets(*manager, CodecManager::NOR_AUDIO);
  const auto audioDsm = Packets(*manager, CodecManager::PRE_DSM_AUDIO);
  const auto audioEvt = Packets(*manager, CodecManager::PRE_EVT_AUDIO);
  ASSERT_EQ(audioDsm.size(), audio.size());
  ASSERT_EQ(audioEvt.size(), audio.size());
  for (size_t i = 0; i < audio.size(); ++i) {
    EXPECT_GT(audio[i]->time.tv_sec, kS);
    EXPECT_EQ(audioDsm[i]->packet->data, audio[i]->packet->data);
  }
  EXPECT_EQ(Packets(*manager, CodecManager::ZUNA_VIDEO).size(), 0u);
}

struct TrimCase {
  const char* name;
  int preTime;  // RecordPreTime
  bool recording;
};

class CodecManagerTrimTest : public CodecManagerTest, public ::testing::WithParamInterface<TrimCase> {};

// Seventeen seconds of frames, four a second: while nothing records, the
// normal queues keep 5 s and the pre-event queues RecordPreTime; while
// recording, the recorder trims and the encoder keeps everything.
TEST_P(CodecManagerTrimTest, QueuesKeepTheirSpan) {
  const TrimCase& c = GetParam();
  Conf().DVR.RecordPreTime = static_cast<uint8_t>(c.preTime);
  std::unique_ptr<CodecManager> manager = Started(Spec(160, 128, 1));
  std::atomic<int> queued{0};
  CountVideo(*manager, &queued);
  manager->SetRecStatus(c.recording);
  Picture front(160, 128);
  int encoded = 0;
  for (int quarter = 0; quarter < 4 * 18; ++quarter) {
    const long sec = kS + quarter / 4;
    manager->SetFrame(front.At(sec, (quarter % 4) * 250000), 0);
    if (sec > kS) ++encoded;
    ASSERT_TRUE(WaitUntil([&] { return queued.load() == encoded; })) << quarter;
  }
  if (c.recording) {
    EXPECT_EQ(manager->Queue(CodecManager::NOR_FRONT_VIDEO).Size(), encoded);
    EXPECT_EQ(manager->Queue(CodecManager::PRE_DSM_VIDEO).Size(), encoded);
    return;
  }
  // Each queue is trimmed before a packet is put: up to the packet before
  // the newest it spans at most the bound, and no packet more went than
  // needed.
  auto expectSpan = [&](Queue queue, long bound) {
    const auto packets = Packets(*manager, queue);
    ASSERT_GE(packets.size(), 2u);
    EXPECT_LE(CaptureSpanMs(packets.front()->time, packets[packets.size() - 2]->time), bound) << queue;
    EXPECT_GT(CaptureSpanMs(packets.front()->time, packets.back()->time), bound - 250) << queue;
  };
  expectSpan(CodecManager::NOR_FRONT_VIDEO, 5035);
  expectSpan(CodecManager::PRE_DSM_VIDEO, c.preTime * 1000 + 35);
  expectSpan(CodecManager::PRE_EVT_FRONT_VIDEO, c.preTime * 1000 + 35);
}

INSTANTIATE_TEST_SUITE_P(Spans, CodecManagerTrimTest,
                         ::testing::Values(TrimCase{"pre_1", 1, false}, TrimCase{"pre_15", 15, false},
                                           TrimCase{"recording", 15, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A queue that refuses a packet ---------------------------------------------

struct PutFailureCase {
  Queue queue;
  const char* line;
  bool errorNotify;
  bool resetAnswer;
};

std::string CaseName(const PutFailureCase& c) {
  static const char* const kNames[] = {"nor_front", "nor_audio", "nor_rear", "pre_dsm_video", "pre_dsm_audio",
                                       "pre_evt_front", "pre_evt_audio", "pre_evt_rear"};
  return std::string(kNames[c.queue]) + (c.errorNotify ? "_error" : "_no_error") +
         (c.resetAnswer ? "_reset_true" : "_reset_false");
}

class CodecManagerPutFailureTest : public CodecManagerTest, public ::testing::WithParamInterface<PutFailureCase> {};

TEST_P(CodecManagerPutFailureTest, AFullQueueFlushesAndReports) {
  const PutFailureCase& c = GetParam();
  std::unique_ptr<CodecManager> manager = Started(Spec(160, 128, 2));
  manager->SetRecStatus(true);  // no trims: the queue stays at its bound
  std::atomic<int> errors{0};
  std::vector<bool> resets;
  std::mutex resetMutex;
  if (c.errorNotify) manager->SetErrorNotify([&] { ++errors; });
  manager->SetResetNotify([&](bool repeated) {
    std::lock_guard<std::mutex> lock(resetMutex);
    resets.push_back(repeated);
    return c.resetAnswer;
  });
  const uint8_t filler = 0;
  for (int i = 0; i <= QPacketBuffer::kMaxHeld; ++i) {
    manager->Queue(c.queue).Put(QPacket::FromBytes(&filler, 1, false, timeval{kS + 1, 0}, 0));
  }
  manager->Queue(CodecManager::ZUNA_VIDEO).Put(QPacket::FromBytes(&filler, 1, true, timeval{kS, 0}, 0));

  // One packet for the queue: a video frame of a whole second, or sound
  // blocks until the AAC encoder gives one.
  const bool audio = c.queue == CodecManager::NOR_AUDIO || c.queue == CodecManager::PRE_DSM_AUDIO ||
                     c.queue == CodecManager::PRE_EVT_AUDIO;
  const int channel = c.queue == CodecManager::NOR_REAR_VIDEO || c.queue == CodecManager::PRE_EVT_REAR_VIDEO ? 1 : 0;
  Picture picture(160, 128);
  manager->SetFrame(picture.At(kS, 900000), channel);  // the first second: dropped
  const Queue witness = audio ? CodecManager::NOR_AUDIO : channel == 0 ? CodecManager::NOR_FRONT_VIDEO
                                                                       : CodecManager::NOR_REAR_VIDEO;
  const Queue other = audio ? CodecManager::PRE_EVT_AUDIO : channel == 0 ? CodecManager::PRE_EVT_FRONT_VIDEO
                                                                         : CodecManager::PRE_EVT_REAR_VIDEO;
  const Queue probe = c.queue == witness ? other : witness;  // a queue the same packet reaches
  if (audio) {
    uint8_t block[CodecManager::kAudioBlockBytes] = {};
    for (int i = 0; i < 40 && !mLog.Contains("BUFFER PUT ERROR") && manager->Queue(probe).Size() == 0; ++i) {
      for (size_t b = 0; b < sizeof(block); ++b) block[b] = static_cast<uint8_t>(b * i);
      const timeval time = i == 0 ? timeval{kS, 0} : timeval{kS + 1 + i / 20, (i % 20) * 46000};
      manager->PutAudioRbuffer(block, time);  // the first block: the first second, dropped
      WaitUntil([&] { return manager->Queue(probe).Size() > 0 || mLog.Contains("BUFFER PUT ERROR"); },
                std::chrono::milliseconds(200));
    }
  } else {
    manager->SetFrame(picture.At(kS + 1, 0), channel);
  }
  // The packet reached the other queues (or, after a flush, the later ones).
  ASSERT_TRUE(WaitUntil([&] {
    return c.errorNotify ? mLog.Contains("BUFFER PUT ERROR") : manager->Queue(probe).Size() > 0;
  })) << mLog.Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the rest of this packet's puts

  if (c.errorNotify) {
    // The line comes before the reset callback is asked and the error
    // reported: wait for both.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(resetMutex);
      return !resets.empty() && errors.load() == (c.resetAnswer ? 1 : 0);
    }));
    // Flushed (the full queue, the companion queue), this queue's line, the
    // reset callback asked with the flush's answer (a first flush: false),
    // the error reported only on its word.
    EXPECT_LT(manager->Queue(c.queue).Size(), 10);
    EXPECT_EQ(manager->Queue(CodecManager::ZUNA_VIDEO).Size(), 0);
    EXPECT_EQ(mLog.Count("BUFFER PUT ERROR"), 1) << mLog.Text();
    EXPECT_TRUE(mLog.Contains(c.line)) << mLog.Text();
    std::lock_guard<std::mutex> lock(resetMutex);
    EXPECT_EQ(resets, std::vector<bool>{false});
    EXPECT_EQ(errors.load(), c.resetAnswer ? 1 : 0);
  } else {
    // Nothing flushed, nothing said: the queue keeps its bound and the
    // refused packet is freed (the leak checker sees to that).
    EXPECT_EQ(manager->Queue(c.queue).Size(), QPacketBuffer::kMaxHeld + 1);
    EXPECT_EQ(manager->Queue(CodecManager::ZUNA_VIDEO).Size(), 1);
    EXPECT_FALSE(mLog.Contains("BUFFER PUT ERROR"));
    std::lock_guard<std::mutex> lock(resetMutex);
    EXPECT_TRUE(resets.empty());
  }
}

std::vector<PutFailureCase> PutFailureCases() {
  const std::pair<Queue, const char*> lines[] = {
      {CodecManager::PRE_DSM_VIDEO, "[RECORD ERROR] PRE FRONT VIDEO BUFFER PUT ERROR!!(1801)"},
      {CodecManager::PRE_EVT_FRONT_VIDEO, "[RECORD ERROR] PRE FRONT VIDEO BUFFER PUT ERROR!!(1801)"},
      {CodecManager::NOR_FRONT_VIDEO, "[RECORD ERROR] NOR FRONT VIDEO BUFFER PUT ERROR!!"},
      {CodecManager::PRE_EVT_REAR_VIDEO, "[RECORD ERROR] PRE EVT REAR VIDEO BUFFER PUT ERROR!!(1801)"},
      {CodecManager::NOR_REAR_VIDEO, "[RECORD ERROR] NOR REAR VIDEO BUFFER PUT ERROR!!"},
      {CodecManager::PRE_DSM_AUDIO, "[RECORD ERROR] PRE AUDIO BUFFER PUT ERROR!!"},
      {CodecManager::PRE_EVT_AUDIO, "[RECORD ERROR] PRE AUDIO BUFFER PUT ERROR!!"},
      {CodecManager::NOR_AUDIO, "[RECORD ERROR] NOR AUDIO BUFFER PUT ERROR!!"},
  };
  std::vector<PutFailureCase> cases;
  for (const auto& [queue, line] : lines) {
    for (bool errorNotify : {true, false}) {
      for (bool resetAnswer : {true, false}) cases.push_back({queue, line, errorNotify, resetAnswer});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Queues, CodecManagerPutFailureTest, ::testing::ValuesIn(PutFailureCases()),
                         [](const auto& info) { return CaseName(info.param); });

TEST_F(CodecManagerTest, ATestRunsTheFailurePathOnce) {
  std::unique_ptr<CodecManager> manager = Started(Spec(160, 128, 1));
  std::atomic<int> queued{0};
  CountVideo(*manager, &queued);
  std::atomic<int> errors{0};
  manager->SetErrorNotify([&] { ++errors; });
  manager->SetResetNotify([](bool) { return true; });
  manager->SetTest();
  Picture picture(160, 128);
  manager->SetFrame(picture.At(kS, 0), 0);
  for (int i = 0; i < 3; ++i) {
    manager->SetFrame(picture.At(kS + 1, i * 100000), 0);
    ASSERT_TRUE(WaitUntil([&] { return queued.load() == i + 1; })) << i;
  }
  EXPECT_EQ(mLog.Count("Set TEST FALSE"), 1);
  EXPECT_EQ(mLog.Count("[RECORD ERROR] NOR FRONT VIDEO BUFFER PUT ERROR!!"), 1);
  EXPECT_EQ(errors.load(), 1);
  // The packet of the test was queued, then flushed with the rest.
  EXPECT_EQ(manager->Queue(CodecManager::PRE_EVT_FRONT_VIDEO).Size(), 2);
}

// --- The recorder's view of the queues --------------------------------------------

struct QueueRoute {
  int kind;  // 0 normal, kReleasePreEvent, kReleasePreDsm
  AVMediaType type;
  int channel;
  int queue;  // -1: none
};

TEST_F(CodecManagerTest, GettersAndReleasesReachTheirQueue) {
  CodecManager manager;
  const QueueRoute routes[] = {
      {0, AVMEDIA_TYPE_VIDEO, 0, CodecManager::NOR_FRONT_VIDEO},
      {0, AVMEDIA_TYPE_AUDIO, 0, CodecManager::NOR_AUDIO},
      {0, AVMEDIA_TYPE_VIDEO, 1, CodecManager::NOR_REAR_VIDEO},
      {CodecManager::kReleasePreEvent, AVMEDIA_TYPE_VIDEO, 0, CodecManager::PRE_EVT_FRONT_VIDEO},
      {CodecManager::kReleasePreEvent, AVMEDIA_TYPE_AUDIO, 0, CodecManager::PRE_EVT_AUDIO},
      {CodecManager::kReleasePreEvent, AVMEDIA_TYPE_VIDEO, 1, CodecManager::PRE_EVT_REAR_VIDEO},
      {CodecManager::kReleasePreDsm, AVMEDIA_TYPE_VIDEO, 0, CodecManager::PRE_DSM_VIDEO},
      {CodecManager::kReleasePreDsm, AVMEDIA_TYPE_AUDIO, 0, CodecManager::PRE_DSM_AUDIO},
      {CodecManager::kReleasePreDsm, AVMEDIA_TYPE_VIDEO, 1, -1},  // no rear driver-monitoring queue
      {0, AVMEDIA_TYPE_VIDEO, 2, -1},
      {0, AVMEDIA_TYPE_SUBTITLE, 0, -1},
  };
  const uint8_t byte = 0;
  for (const QueueRoute& route : routes) {
    SCOPED_TRACE(std::to_string(route.kind) + " " + std::to_string(route.type) + " " + std::to_string(route.channel));
    for (int q = 0; q < CodecManager::PACKET_QUEUES; ++q) manager.Queue(static_cast<Queue>(q)).Flush();
    QPacketPtr first = QPacket::FromBytes(&byte, 1, true, timeval{1, 0}, route.channel);
    QPacketPtr second = QPacket::FromBytes(&byte, 1, false, timeval{2, 0}, route.channel);
    if (route.queue >= 0) {
      manager.Queue(static_cast<Queue>(route.queue)).Put(first);
      manager.Queue(static_cast<Queue>(route.queue)).Put(second);
    }
    QPacketPtr got;
    bool found = false;
    switch (route.kind) {
      case CodecManager::kReleasePreEvent:
        found = manager.GetPreEvtFrame(route.type, got, route.channel);
        break;
      case CodecManager::kReleasePreDsm:
        found = manager.GetPreDsmFrame(route.type, got, route.channel);
        break;
      default:
        found = manager.GetNorFrame(route.type, got, route.channel);
    }
    EXPECT_EQ(found, route.queue >= 0);
    EXPECT_EQ(got, route.queue >= 0 ? first : nullptr);
    // Only the head the reader got is released.
    EXPECT_FALSE(manager.ReleaseFrame(route.kind, route.type, route.channel, second));
    EXPECT_EQ(manager.ReleaseFrame(route.kind, route.type, route.channel, first), route.queue >= 0);
    if (route.queue >= 0) {
      EXPECT_EQ(manager.Queue(static_cast<Queue>(route.queue)).Size(), 1);
    }
  }
}

TEST_F(CodecManagerTest, CompanionFramesByTypeAndChannel) {
  FakeClock wall(kS);
  PlatformClock::Use(&wall);
  CodecManager manager;
  timeval start{};
  manager.GetZUNATimestamp(start);
  EXPECT_EQ(start.tv_sec, kS);  // none yet: now
  char data[] = "unit";
  manager.PutZUNAData(data, 4, 0, 100, 0);  // audio
  manager.PutZUNAData(data, 4, 1, 200, 0);  // key video
  wall.Advance(std::chrono::seconds(3));
  manager.PutZUNAData(data, 4, 2, 300, 0);  // video
  manager.PutZUNAData(data, 4, 1, 400, 1);  // another channel: not stored
  PlatformClock::Use(nullptr);
  const auto audio = Packets(manager, CodecManager::ZUNA_AUDIO);
  const auto video = Packets(manager, CodecManager::ZUNA_VIDEO);
  ASSERT_EQ(audio.size(), 1u);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(audio[0]->packet->pts, 100);
  EXPECT_TRUE(audio[0]->IsKey());
  EXPECT_EQ(video[0]->packet->dts, 200);
  EXPECT_TRUE(video[0]->IsKey());
  EXPECT_FALSE(video[1]->IsKey());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(video[1]->packet->data), 4), "unit");
  manager.GetZUNATimestamp(start);
  EXPECT_EQ(start.tv_sec, kS);  // the oldest companion video packet
}

// --- Full flushes, on a driven clock --------------------------------------------

TEST_F(CodecManagerTest, ThreeFullFlushesWithinAMinuteAreReported) {
  FakeClock clock;
  CodecManager manager(clock);
  const uint8_t byte = 0;
  const Clock::SteadyTime start = clock.SteadyNow();
  auto advanceTo = [&](int second) {
    clock.Advance(start + std::chrono::seconds(second) - clock.SteadyNow());
  };
  struct Step {
    int second;
    bool keepPreEvent;
    bool answer;
  };
  const Step steps[] = {{0, false, false}, {10, false, false}, {20, false, true}, {30, true, false},
                        {70, false, false}, {75, false, false}, {80, false, true}};
  for (const Step& step : steps) {
    advanceTo(step.second);
    manager.Queue(CodecManager::NOR_FRONT_VIDEO).Put(QPacket::FromBytes(&byte, 1, true, timeval{}, 0));
    manager.Queue(CodecManager::PRE_EVT_FRONT_VIDEO).Put(QPacket::FromBytes(&byte, 1, true, timeval{}, 0));
    mLog.Clear();
    EXPECT_EQ(manager.FlushPacket(step.keepPreEvent), step.answer) << step.second;
    EXPECT_EQ(mLog.Contains("Real ERR"), step.answer) << step.second;
    EXPECT_EQ(manager.Queue(CodecManager::NOR_FRONT_VIDEO).Size(), 0);
    EXPECT_EQ(manager.Queue(CodecManager::PRE_EVT_FRONT_VIDEO).Size(), step.keepPreEvent ? 1 : 0) << step.second;
  }
}

// --- Unit sizes, with a scripted encoder ----------------------------------------

// Serves each encode with the next unit of a script and counts what was
// got and freed.
struct EncoderScript {
  struct Unit {
    uint32_t size0;
    uint32_t size1;
    bool key;
  };
  std::mutex mutex;
  std::deque<Unit> units;
  std::atomic<int> got{0};
  std::atomic<int> freed{0};
};

class ScriptedEngine : public VideoEncoderEngine {
 public:
  static constexpr uint32_t kHeaderLength = 20;

  explicit ScriptedEngine(EncoderScript* script) : mScript(script) {
    for (uint32_t i = 0; i < kHeaderLength; ++i) mHeader[i] = static_cast<uint8_t>(0xF0 + i % 16);
  }

  int SetParameter(VENC_INDEXTYPE, void*) override { return 0; }
  int GetParameter(VENC_INDEXTYPE index, void* data) override {
    if (index != VENC_IndexParamH264SPSPPS) return -1;
    *static_cast<VencHeaderData*>(data) = {mHeader, kHeaderLength};
    return 0;
  }
  int Init(const VencBaseConfig&) override { return 0; }
  int UnInit() override { return 0; }
  int FlushCacheAllocInputBuffer(const VencInputBuffer&) override { return 0; }
  int AddOneInputBuffer(const VencInputBuffer&) override { return 0; }
  int EncodeOneFrame() override {
    std::lock_guard<std::mutex> lock(mScript->mutex);
    if (mScript->units.empty()) return -1;
    mUnit = mScript->units.front();
    mScript->units.pop_front();
    mPart0.assign(mUnit.size0, 0);
    mPart1.assign(mUnit.size1, 0);
    for (uint32_t i = 0; i < mUnit.size0; ++i) mPart0[i] = static_cast<uint8_t>(i * 7);
    for (uint32_t i = 0; i < mUnit.size1; ++i) mPart1[i] = static_cast<uint8_t>(i * 7 + 3);
    return 0;
  }
  int AlreadyUsedInputBuffer(VencInputBuffer*) override { return 0; }
  int GetOneBitstreamFrame(VencOutputBuffer* output) override {
    *output = VencOutputBuffer{};
    output->nFlag = mUnit.key ? VENC_BUFFERFLAG_KEYFRAME : 0;
    output->nSize0 = mUnit.size0;
    output->nSize1 = mUnit.size1;
    output->pData0 = mPart0.data();
    output->pData1 = mPart1.data();
    ++mScript->got;
    return 0;
  }
  int FreeOneBitStreamFrame(const VencOutputBuffer&) override {
    ++mScript->freed;
    return 0;
  }

 private:
  EncoderScript* mScript;
  uint8_t mHeader[kHeaderLength];
  EncoderScript::Unit mUnit{};
  std::vector<uint8_t> mPart0;
  std::vector<uint8_t> mPart1;
};

TEST_F(CodecManagerTest, UnitsAboveTheirBoundOrEmptyAreDropped) {
  constexpr uint32_t kHeader = ScriptedEngine::kHeaderLength;
  EncoderScript script;
  script.units = {
      {512000 - kHeader, 0, true},   // a key frame of 512000 bytes with the header: kept
      {512001 - kHeader, 0, true},   // one byte more: dropped
      {409600, 0, false},            // kept
      {409601, 0, false},            // dropped
      {0, 0, false},                 // empty: dropped
      {1000, 500, false},            // in two parts: kept, joined
      {100, 50, true},               // a key frame in two parts, after the header
  };
  const size_t units = script.units.size();
  VideoEncoderEngine::Factory previous = VideoEncoderEngine::Register(
      [&](VENC_CODEC_TYPE) { return std::make_unique<ScriptedEngine>(&script); });
  {
    std::unique_ptr<CodecManager> manager = Started(Spec(64, 48, 1));
    Picture picture(64, 48);
    manager->SetFrame(picture.At(kS, 500000), 0);
    for (size_t i = 0; i < units; ++i) {
      manager->SetFrame(picture.At(kS + 1, static_cast<long>(i) * 100000), 0);
      ASSERT_TRUE(WaitUntil([&] { return script.freed.load() == static_cast<int>(i) + 1; })) << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return manager->Queue(CodecManager::NOR_FRONT_VIDEO).Size() == 4; }));
    const auto packets = Packets(*manager, CodecManager::NOR_FRONT_VIDEO);
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0]->packet->size, 512000);
    EXPECT_TRUE(packets[0]->IsKey());
    EXPECT_EQ(packets[0]->packet->data[0], 0xF0);  // the header first
    EXPECT_EQ(packets[0]->packet->data[kHeader + 1], 7);
    EXPECT_EQ(packets[1]->packet->size, 409600);
    EXPECT_FALSE(packets[1]->IsKey());
    EXPECT_EQ(packets[2]->packet->size, 1500);
    std::vector<uint8_t> joined(1500);
    for (uint32_t i = 0; i < 1000; ++i) joined[i] = static_cast<uint8_t>(i * 7);
    for (uint32_t i = 0; i < 500; ++i) joined[1000 + i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(std::memcmp(packets[2]->packet->data, joined.data(), joined.size()), 0);
    ASSERT_EQ(packets[3]->packet->size, static_cast<int>(kHeader + 150));
    EXPECT_TRUE(packets[3]->IsKey());
    EXPECT_EQ(packets[3]->packet->data[kHeader + 100], 3);  // part 2 right after part 1
  }
  VideoEncoderEngine::Register(previous);
  EXPECT_EQ(script.got.load(), static_cast<int>(units));
  EXPECT_EQ(script.freed.load(), static_cast<int>(units));  // every unit given back
  EXPECT_EQ(mLog.Count("[INVALID FRAME] I-FRAME SIZE TOO BIG"), 1);
  EXPECT_EQ(mLog.Count("[INVALID FRAME] P-FRAME SIZE TOO BIG"), 1);
  EXPECT_EQ(mLog.Count("[INVALID FRAME] FRAME SIZE is 0"), 1);
}

TEST_F(CodecManagerTest, WithoutAnEncoderFramesAreDropped) {
  std::unique_ptr<CodecManager> manager = std::make_unique<CodecManager>();
  __recorder_type spec = Spec(0, 0, 1);
  EXPECT_TRUE(manager->Init(&spec));  // the sound encoder opened
  EXPECT_EQ(manager->Start(0, 0), 0);
  EXPECT_TRUE(mLog.Contains("[ENC] initialize error"));
  EXPECT_TRUE(mLog.Contains("cedrus264 codec open failure"));
  Picture picture(64, 48);
  for (int i = 0; i < 5; ++i) manager->SetFrame(picture.At(kS + i, 0), 0);
  EXPECT_EQ(mLog.Count("ch 0 has no encoder: its frames are dropped"), 1);
  EXPECT_FALSE(manager->AVSync());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(manager->Queue(CodecManager::NOR_FRONT_VIDEO).Size(), 0);
}

// The manager ends while frames and sound keep coming from other threads:
// nothing is touched after it is gone (the address sanitizer and the leak
// checker watch).
TEST_F(CodecManagerTest, EndsWhileInputFlows) {
  Conf().Miscellaneous.Snapshot_option = 1;  // trevo_close: the last step of the end
  std::unique_ptr<CodecManager> manager = Started(Spec(320, 240, 2));
  CodecManager* raw = manager.get();
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    Picture front(320, 240);
    Picture rear(320, 240);
    uint8_t block[CodecManager::kAudioBlockBytes] = {};
    for (long frame = 0; !stop; ++frame) {
      const long sec = kS + frame / 30;
      const long usec = (frame % 30) * 33333;
      raw->SetFrame(front.At(sec, usec), 0);
      raw->SetFrame(rear.At(sec, usec), 1);
      CodecManager::AudioCallback(raw, block, sizeof(block));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  mNeighbours.OnCall("trevo_close", [&] {
    stop = true;
    feeder.join();
  });
  ASSERT_TRUE(WaitUntil([&] { return manager->Queue(CodecManager::NOR_FRONT_VIDEO).Size() > 10; }));
  manager.reset();
  EXPECT_FALSE(feeder.joinable());
}

// --- The microphone ---------------------------------------------------------------

// A 440 Hz tone captured through SDL's disk driver, encoded to AAC and
// decoded again with FFmpeg's decoder is still a 440 Hz tone.
TEST_F(CodecManagerTest, MicrophoneToneComesBackFromTheAacPackets) {
  const std::string tone = sRoot->Path("/tmp/tone.raw");
  {
    std::ofstream out(tone, std::ios::binary);
    for (int i = 0; i < 22050 * 20; ++i) {
      const auto sample = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * i / 22050.0));
      out.put(static_cast<char>(sample & 0xFF));
      out.put(static_cast<char>((sample >> 8) & 0xFF));
    }
  }
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILEIN", tone.c_str(), 1);
  setenv("SDL_DISKAUDIOFILE", sRoot->Path("/tmp/played.raw").c_str(), 1);
  ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO), 0) << SDL_GetError();
  std::vector<float> decoded;
  {
    std::unique_ptr<CodecManager> manager = Started(Spec(160, 128, 1));
    EXPECT_FALSE(mLog.Contains("SDL_INIT_AUDIO not initialized"));
    Picture picture(160, 128);
    manager->SetFrame(picture.At(kS, 0), 0);  // sound is kept from the first frame on
    ASSERT_TRUE(WaitUntil([&] { return manager->Queue(CodecManager::NOR_AUDIO).Size() >= 40; }));

    __audio_codec_type* info = nullptr;
    manager->GetACodecInfo(info);
    ASSERT_NE(info, nullptr);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    decoder->sample_rate = info->context->sample_rate;
    av_channel_layout_default(&decoder->ch_layout, 1);
    const int extra = info->context->extradata_size;
    decoder->extradata = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(extra) + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(decoder->extradata, info->context->extradata, static_cast<size_t>(extra));
    decoder->extradata_size = extra;
    ASSERT_EQ(avcodec_open2(decoder, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    for (const QPacketPtr& packet : Packets(*manager, CodecManager::NOR_AUDIO)) {
      ASSERT_EQ(avcodec_send_packet(decoder, packet->packet), 0);
      while (avcodec_receive_frame(decoder, frame) == 0) {
        ASSERT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
        const auto* samples = reinterpret_cast<const float*>(frame->data[0]);
        decoded.insert(decoded.end(), samples, samples + frame->nb_samples);
      }
    }
    av_frame_free(&frame);
    avcodec_free_context(&decoder);
  }
  SDL_Quit();
  unsetenv("SDL_DISKAUDIOFILEIN");

  // Rising zero crossings over the decoded samples, the encoder's first
  // frames (its priming) left out.
  ASSERT_GT(decoded.size(), 30000u);
  int crossings = 0;
  const size_t from = 4096;
  for (size_t i = from + 1; i < decoded.size(); ++i) crossings += decoded[i - 1] < 0 && decoded[i] >= 0 ? 1 : 0;
  const double frequency = crossings * 22050.0 / static_cast<double>(decoded.size() - from - 1);
  EXPECT_NEAR(frequency, 440, 4);
}

}  // namespace
