// The encoder and the clip writer together, as the muxer thread drives
// them: numbered pictures and real AAC frames in, an MP4 that ffprobe and
// ffmpeg read out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tervix/zk_encorder.h"
#include "tervix/zk_formatter.h"
#include "tervix/zk_ion.h"
#include "tervix/zk_mux_config.h"
#include "tervix/zk_storage.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_probe.h"
#include "tests/support/test_root.h"
#include "tests/tervix/clip_fixture.h"

namespace tervix {
namespace {

// Microseconds between pictures at 15 per second: the integer quotient 66666.
constexpr int64_t kFrameUs = 1000000 / 15;
// Microseconds in one 1024-sample AAC frame at 22050 Hz: 1024000000 / 22050 truncates to 46439.
constexpr int64_t kAudioUs = 1024 * 1000000LL / 22050;

// Places a microsecond offset on a timeval counted from a fixed base second, so offset 0 gives the
// base second with zero microseconds and 66666 gives that second plus 66666 microseconds.
timeval At(int64_t us) { return {static_cast<time_t>(1735732800 + us / 1000000), static_cast<suseconds_t>(us % 1000000)}; }

class ZkClipWriterTest : public ::testing::Test {
 protected:
  // The mux config is set first so that the encoder and writer built in each test read it. One ION
  // picture buffer is reused by every EncodePicture call. The clip folder gets a 20971520-byte
  // capacity and a 1048576-byte reserve.
  void SetUp() override {
    setZkMuxConfig(ClipMuxConfig());
    ASSERT_TRUE(ZkIonAlloc(&picture, kRawFrameBytes));
    dir = storage.AddDir("/tmp/vclip", 20971520, 1048576);
    ASSERT_NE(dir, nullptr);
  }
  void TearDown() override { ZkIonFree(&picture); }

  // Encodes picture `number` captured at `us` into `out`.
  bool EncodePicture(ZKEncorder& encoder, unsigned number, int64_t us, MavQPacket* out) {
    // The numbered picture is copied into the ION buffer so that the encoder gets both its virtual
    // and its physical address.
    const std::vector<uint8_t> pixels = NumberedPicture(number);
    std::copy(pixels.begin(), pixels.end(), static_cast<uint8_t*>(picture.virt));
    __ZkBuf buf;
    buf.type = kZkBufVideo;
    buf.data = static_cast<uint8_t*>(picture.virt);
    buf.phys = picture.phys;
    buf.size = kRawFrameBytes;
    buf.time = At(us);
    return encoder.VEncodeFrame(out, &buf);
  }

  // Runs ffprobe with errors only and the given arguments on the quoted path, records a test
  // failure if the tool fails, and returns its output.
  std::string Probe(const std::string& args, const std::string& path) {
    std::string output;
    EXPECT_TRUE(RunTool("ffprobe -v error " + args + " " + ShellQuoted(path), &output));
    return output;
  }

  TestRoot root;
  LogCapture log;
  ZKStorage storage;
  void* dir = nullptr;
  zk_ion_alloc_handle picture;
};

// Picture n is stamped n * kFrameUs, and audio is interleaved so that no AAC frame runs ahead of
// the latest picture. The loop ends when Check reports the clip done, which the test expects after
// 150 pictures, ten seconds at 15 per second.
TEST_F(ZkClipWriterTest, WritesATenSecondClipThatStartsWithAKeyFrame) {
  const std::vector<std::vector<uint8_t>> aac = AacFrames(240);
  ASSERT_EQ(aac.size(), 240u);
  ZKEncorder encoder;
  ASSERT_TRUE(encoder.VOpen());
  ASSERT_TRUE(encoder.AOpen());
  ASSERT_TRUE(encoder.GetVHeader()->ready);
  int growing = 0;
  ZKFormatter clip(dir, [&](void* d, void* f, _ZkFileStatus s) {
    ++growing;
    storage.onDirNotify(d, f, s);
  });
  ZkFile file;
  ASSERT_TRUE(storage.GetNewMFile(dir, file));
  ASSERT_TRUE(clip.Open(file, encoder.GetVHeader()));

  // Audio before the first picture is dropped: a clip starts with video.
  std::string audioWritten;
  size_t nextAudio = 0;
  // Encodes the next AAC frame and keeps its bytes only when the writer accepts it (Write returns
  // 0), so audioWritten holds exactly what should reach the file.
  auto pushAudio = [&](int64_t us) {
    __ZkBuf buf;
    buf.type = kZkBufAudio;
    buf.data = const_cast<uint8_t*>(aac[nextAudio].data());
    buf.size = static_cast<uint32_t>(aac[nextAudio].size());
    buf.time = At(us);
    MavQPacket packet;
    ASSERT_TRUE(encoder.AEncodeFrame(&packet, &buf));
    EXPECT_EQ(packet.type, kMavAudio);
    const int written = clip.Write(&packet);
    if (written == 0) audioWritten.append(aac[nextAudio].begin(), aac[nextAudio].end());
    ++nextAudio;
  };
  // Stamped 30000 microseconds before the first picture, so aac[0] is dropped and never added to
  // audioWritten, and nextAudio goes on from 1.
  pushAudio(-30000);
  EXPECT_TRUE(log.Contains("drop: AVMEDIA_TYPE_AUDIO: need start with keyframe"));

  int64_t audioUs = 0;
  unsigned number = 0;
  while (!clip.Check(10000, 150)) {
    const int64_t us = number * kFrameUs;
    MavQPacket packet;
    ASSERT_TRUE(EncodePicture(encoder, number, us, &packet));
    if (number == 0) {
      EXPECT_TRUE(packet.key());
    }
    EXPECT_EQ(clip.Write(&packet), 0);
    // Example: after picture 1 at 66666, the audio frame at 46439 goes out, but the one at 92878
    // waits for picture 2.
    while (audioUs <= us && nextAudio < aac.size()) {
      pushAudio(audioUs);
      audioUs += kAudioUs;
    }
    ++number;
    // Bounds the loop in case Check never reports the clip done.
    ASSERT_LT(number, 200u);
  }
  EXPECT_EQ(number, 150u);
  EXPECT_EQ(growing, 5);  // a key frame every 30
  uint64_t sts = 0;
  unsigned duration = 0;
  clip.GetTimeInfo(sts, duration);
  // The start stamp is in milliseconds: the base second times 1000, taken from picture 0 at offset
  // 0.
  EXPECT_EQ(sts, 1735732800000u);
  ASSERT_EQ(clip.Close(), 0);
  const uint32_t size = clip.GetZkFile().size();
  EXPECT_GT(size, 10000u);
  // The closed clip is registered in storage with its start stamp and final size.
  ASSERT_TRUE(storage.AddFile(dir, file.name().c_str(), sts, size));

  const std::string path = root.Path(file.GetFullName());
  const auto video = ProbeVideoStream(path);
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(video->codec, "h264");
  EXPECT_EQ(video->width, 640);
  EXPECT_EQ(video->height, 480);
  EXPECT_EQ(video->frames, 150);
  const std::vector<int> keys = KeyFrameIndexes(path);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), 0);
  EXPECT_EQ(DecodeComplaints(path), std::string());
  EXPECT_EQ(Probe("-select_streams a -show_entries stream=codec_name,sample_rate,channels -of csv=p=0", path),
            "aac,22050,1\n");
  const std::string duration10 = Probe("-show_entries format=duration -of csv=p=0", path);
  EXPECT_NEAR(std::stod(duration10), 10.0, 0.2);

  // The clip's sound is the pushed frames, byte for byte.
  std::string copied;
  // Copies the audio stream out unchanged as raw data so that it can be compared byte for byte
  // with the accepted frames.
  ASSERT_TRUE(RunTool("ffmpeg -v error -i " + ShellQuoted(path) + " -map 0:a -c copy -f data -", &copied));
  EXPECT_EQ(copied.size(), audioWritten.size());
  EXPECT_TRUE(copied == audioWritten);
}

// With open and encode callbacks in the config, VOpen calls open once and leaves the header empty.
// Each picture goes to the encode callback, which here marks a 16-byte packet as a key frame.
TEST_F(ZkClipWriterTest, VideoEncodeCallbackReplacesTheHardwareEncoder) {
  __ZkMuxConfig config = ClipMuxConfig();
  int opened = 0;
  int encoded = 0;
  config.video.cb.open = [&] { return ++opened > 0; };
  config.video.cb.encode = [&](AVPacket* packet, __ZkBuf* buf) {
    ++encoded;
    packet->data = buf->data;
    packet->size = 16;
    packet->flags |= AV_PKT_FLAG_KEY;
    return true;
  };
  setZkMuxConfig(config);
  ZKEncorder encoder;
  ASSERT_TRUE(encoder.VOpen());
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(encoder.GetVHeader()->length, 0u);  // no hardware encoder made
  MavQPacket packet;
  ASSERT_TRUE(EncodePicture(encoder, 3, 0, &packet));
  EXPECT_EQ(encoded, 1);
  EXPECT_TRUE(packet.key());
}

// Open fails on a folder path that does not exist and logs it. After that, Write returns a
// negative value and Close still returns 0.
TEST_F(ZkClipWriterTest, WriterIsRefusedAFolderItCannotWrite) {
  ZKEncorder encoder;
  ASSERT_TRUE(encoder.VOpen());
  ZKFormatter clip(dir, nullptr);
  ZkFile missing("/tmp/vclip/none/deeper", "20250101_120000.mp4");
  EXPECT_FALSE(clip.Open(missing, encoder.GetVHeader()));
  EXPECT_TRUE(log.Contains("failed to open output file."));
  MavQPacket packet;
  EXPECT_LT(clip.Write(&packet), 0);
  EXPECT_EQ(clip.Close(), 0);
}

}  // namespace
}  // namespace tervix
