// The MP4 writer: its answers to "does this packet belong to the next
// file?" on driven packets, and the files it writes, read back with ffprobe
// and ffmpeg: streams, time lines, the parameter sets, failed opens.
#include "main/kora/record/record_encoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "tests/main/kora/record/record_packets.h"
#include "tests/support/ffprobe_json.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_probe.h"

namespace {

constexpr long kS = kRecordTestSecond;

// ---------------------------------------------------------------------------
// The close decisions, on driven packets.

enum class Do { kWriteVideo, kWriteKey, kWriteAudio, kAskVideo, kAskKey, kAskAudio };

struct Step {
  Do what;
  long ms;  // capture time after kS
  // For a question: the packet's size, counted from the media-byte limit
  // less what was written (0: an encoded packet's own size).
  int overLimit = 0;
  // Only when this is set does overLimit count; otherwise the packet the encoder made is used as
  // it is.
  bool sized = false;
};

// One row of the decision table: the spec's clip length and voice flag, whether a file is opened,
// the packets written first, then one question with its expected answer and log line.
struct CloseCase {
  const char* name;
  uint32_t durationMs;
  uint8_t voice;
  // When false, Open is never called, so the question goes to a channel without output.
  bool open;
  std::vector<Step> setup;  // each asked and then written, as the recorder does
  Step question;
  bool answer;
  const char* logged;  // a line the answer logs, or null
};

// Run once per CloseCase row below; each run is named by the row's name field.
class RecordEncoderCloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(RecordEncoderCloseTest, Answers) {
  const CloseCase& c = GetParam();
  VideoPackets video(64, 48);
  AudioPackets audio;
  ASSERT_TRUE(video.ok() && audio.ok());
  // No rear stream is given; the rows use channel 0 only.
  TestStreams streams(&video, nullptr, &audio);
  const __recorder_type spec = RecordTestSpec(64, 48, c.durationMs, c.voice);
  RecordEncoder writer(&spec, &streams);
  // The file name comes from the row's name, so each row writes its own file.
  if (c.open) {
    ASSERT_TRUE(writer.Open(RecordTestPath(std::string(c.name) + ".mp4").c_str(), 0));
  }

  // A running count of the bytes in the setup packets, which make needs in order to size a
  // question packet against kMaxMediaBytes.
  int64_t written = 0;
  // Both audio kinds draw from AudioPackets and the other kinds from the video source; only
  // kWriteKey and kAskKey ask for a key frame.
  auto make = [&](const Step& step) {
    const bool isVideo = step.what != Do::kWriteAudio && step.what != Do::kAskAudio;
    const bool key = step.what == Do::kWriteKey || step.what == Do::kAskKey;
    QPacketPtr packet = isVideo ? video.Next(At(kS, step.ms), key) : audio.Next(At(kS, step.ms));
    // The rebuilt packet keeps the original's time and key flag, so only its size differs from
    // what the writer would otherwise see.
    if (packet != nullptr && step.sized) {
      // With sized set, the packet is rebuilt so that the bytes written so far plus its size pass
      // kMaxMediaBytes by overLimit. For example, with 5000 bytes written and overLimit 1, it gets
      // kMaxMediaBytes - 4999 bytes, one past the limit.
      const int64_t size = RecordEncoder::kMaxMediaBytes - written + step.overLimit;
      QPacketPtr sized = QPacket::FromBytes(std::string(static_cast<size_t>(size), '\0').data(),
                                            static_cast<int>(size), key, packet->time, 0);
      packet = sized;
    }
    return packet;
  };
  // As the recorder does, each setup packet is first asked about and then written; the answer is
  // ignored here, and only the write has to succeed.
  for (const Step& step : c.setup) {
    QPacketPtr packet = make(step);
    ASSERT_NE(packet, nullptr);
    if (step.what == Do::kWriteAudio) {
      writer.AudioNeedClose(packet.get());
      ASSERT_EQ(writer.WriteAudioFrame(packet.get()), 0);
    } else {
      writer.VideoNeedClose(packet.get());
      ASSERT_EQ(writer.WriteVideoFrame(packet.get()), 0);
    }
    // Counted after the write, so a sized question that follows sees every byte already in the
    // file.
    written += packet->packet->size;
  }
  QPacketPtr asked = make(c.question);
  ASSERT_NE(asked, nullptr);
  LogCapture log;
  // kAskAudio goes to AudioNeedClose; kAskVideo and kAskKey both go to VideoNeedClose.
  const bool answer = c.question.what == Do::kAskAudio ? writer.AudioNeedClose(asked.get())
                                                         : writer.VideoNeedClose(asked.get());
  EXPECT_EQ(answer, c.answer);
  // A null line means the log is not checked for this row.
  if (c.logged != nullptr) {
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
}

// Shared setups: a key frame at 0 ms, and the same with a sound block at 100 ms.
const std::vector<Step> kKeyAt0 = {{Do::kWriteKey, 0}};
const std::vector<Step> kKeyAndSound = {{Do::kWriteKey, 0}, {Do::kWriteAudio, 100}};

// Read in pairs, the rows fix the boundaries. A video packet 2000 ms after the last one written
// (500 to 2500) closes, while 1999 ms does not; sound needs more than 2000 ms (100 to 2101). A
// packet that brings the bytes to exactly kMaxMediaBytes stays, and one byte more closes. The clip
// length closes video only at a key frame: a key at 60000 closes after a first frame at 500, but a
// non-key at 60000 does not.
INSTANTIATE_TEST_SUITE_P(
    Decisions, RecordEncoderCloseTest,
    ::testing::Values(
        CloseCase{"key_on_unstarted_channel", 60000, 1, true, {}, {Do::kAskKey, 500}, false, nullptr},
        CloseCase{"video_gap_1999", 60000, 1, true, {{Do::kWriteKey, 500}}, {Do::kAskVideo, 2499}, false, nullptr},
        CloseCase{"video_gap_2000", 60000, 1, true, {{Do::kWriteKey, 500}}, {Do::kAskVideo, 2500}, true,
                  "Time Error msec 2000"},
        CloseCase{"audio_gap_2000", 60000, 1, true, kKeyAndSound, {Do::kAskAudio, 2100}, false, nullptr},
        CloseCase{"audio_gap_2001", 60000, 1, true, kKeyAndSound, {Do::kAskAudio, 2101}, true, nullptr},
        CloseCase{"key_at_start_second_plus_60", 60000, 1, true, {{Do::kWriteKey, 500}, {Do::kWriteVideo, 59500}},
                  {Do::kAskKey, 60000}, true, "ch 0 Start time 1767225600 End time 1767225660 => 60 sec"},
        CloseCase{"running_60000_on_a_non_key", 60000, 1, true, {{Do::kWriteKey, 0}, {Do::kWriteVideo, 59500}},
                  {Do::kAskVideo, 60000}, false, nullptr},
        CloseCase{"running_60000_at_the_next_key", 60000, 1, true,
                  {{Do::kWriteKey, 0}, {Do::kWriteVideo, 59500}, {Do::kWriteVideo, 60000}}, {Do::kAskKey, 60033},
                  true, nullptr},
        CloseCase{"clip_length_at_a_key", 10000, 1, true,
                  {{Do::kWriteKey, 0}, {Do::kWriteVideo, 9500}, {Do::kWriteVideo, 10000}}, {Do::kAskKey, 10033},
                  true, nullptr},
        CloseCase{"clip_length_on_a_non_key", 10000, 1, true,
                  {{Do::kWriteKey, 0}, {Do::kWriteVideo, 9500}, {Do::kWriteVideo, 10000}}, {Do::kAskVideo, 10033},
                  false, nullptr},
        CloseCase{"video_at_the_size_limit", 60000, 1, true, kKeyAt0, {Do::kAskVideo, 33, 0, true}, false, nullptr},
        CloseCase{"video_over_the_size_limit", 60000, 1, true, kKeyAt0, {Do::kAskVideo, 33, 1, true}, true, nullptr},
        CloseCase{"audio_at_the_size_limit", 60000, 1, true, kKeyAt0, {Do::kAskAudio, 33, 0, true}, false, nullptr},
        CloseCase{"audio_over_the_size_limit", 60000, 1, true, kKeyAt0, {Do::kAskAudio, 33, 1, true}, true, nullptr},
        CloseCase{"audio_at_start_second_plus_60", 60000, 1, true,
                  {{Do::kWriteKey, 500}, {Do::kWriteAudio, 600}, {Do::kWriteAudio, 59500}}, {Do::kAskAudio, 60000},
                  true, nullptr},
        CloseCase{"audio_before_the_clip_length", 10000, 1, true,
                  {{Do::kWriteKey, 0}, {Do::kWriteAudio, 9000}, {Do::kWriteAudio, 9953}}, {Do::kAskAudio, 9999},
                  false, nullptr},
        CloseCase{"audio_at_the_clip_length", 10000, 1, true,
                  {{Do::kWriteKey, 0}, {Do::kWriteAudio, 9000}, {Do::kWriteAudio, 10000}}, {Do::kAskAudio, 10046},
                  true, nullptr},
        CloseCase{"audio_off", 60000, 0, true, kKeyAt0, {Do::kAskAudio, 100}, true, nullptr},
        CloseCase{"video_without_output", 60000, 1, false, {}, {Do::kAskKey, 0}, true, "encoder_[qpkt->ch] 0"},
        CloseCase{"audio_without_output", 60000, 1, false, {}, {Do::kAskAudio, 0}, true, " encoder_[0] == NULL"}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// The recorder asks about the video packet that ends a file again for
// every packet of sound still due to the file: why the file ends is said
// once per file.
TEST(RecordEncoderCloseOnceTest, WhyAFileEndsIsToldOncePerFile) {
  VideoPackets video(64, 48);
  AudioPackets audio;
  ASSERT_TRUE(video.ok() && audio.ok());
  TestStreams streams(&video, nullptr, &audio);
  const __recorder_type spec = RecordTestSpec(64, 48, 60000, 1);
  RecordEncoder writer(&spec, &streams);
  ASSERT_TRUE(writer.Open(RecordTestPath("length_once.mp4").c_str(), 0));
  // One frame a second from 500 to 59500, with a key only at 500. Each 1000 ms gap stays under the
  // 2000 ms limit, so no question closes.
  for (long ms = 500; ms < 60000; ms += 1000) {
    QPacketPtr packet = video.Next(At(kS, ms), ms == 500);
    ASSERT_FALSE(writer.VideoNeedClose(packet.get()));
    ASSERT_EQ(writer.WriteVideoFrame(packet.get()), 0);
  }
  LogCapture log;
  // This key lies 60 s after the start of the first frame's second, so it ends the file.
  QPacketPtr next = video.Next(At(kS, 60000), true);
  // The same key is asked about five times, between sound blocks at 59800 to 59960. It answers
  // true each time, but the start and end line is logged only once.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(writer.VideoNeedClose(next.get())) << i;
    QPacketPtr sound = audio.Next(At(kS, 59800 + 40 * i));
    // A block is written only while the writer keeps it in this file.
    if (!writer.AudioNeedClose(sound.get())) ASSERT_EQ(writer.WriteAudioFrame(sound.get()), 0);
  }
  EXPECT_EQ(log.Count("ch 0 Start time"), 1) << log.Text();

  // The next file says its own length again.
  ASSERT_TRUE(writer.Open(RecordTestPath("length_once_next.mp4").c_str(), 0));
  // The key that ended the last file opens this one, so asking about it does not close.
  ASSERT_FALSE(writer.VideoNeedClose(next.get()));
  ASSERT_EQ(writer.WriteVideoFrame(next.get()), 0);
  // 63000 lies 3000 ms after the key at 60000, past the 2000 ms gap, so the file closes for the
  // gap and not for its length.
  QPacketPtr late = video.Next(At(kS, 63000), true);  // after a gap in the capture
  EXPECT_TRUE(writer.VideoNeedClose(late.get()));
  // Asked twice, yet "Time Error msec" is counted once, and no new start and end line appears.
  EXPECT_TRUE(writer.VideoNeedClose(late.get()));
  EXPECT_EQ(log.Count("ch 0 Start time"), 1) << log.Text();
  EXPECT_EQ(log.Count("Time Error msec"), 1) << log.Text();
}

// ---------------------------------------------------------------------------
// Files.

// Packets of the encoders written as the recorder writes them; the time
// (after kS) of the packet that belongs to the next file, else -1.
long FeedFile(RecordEncoder& writer, VideoPackets& video, AudioPackets* audio, const Feed& feed) {
  // -2 marks either no packets to write or a failed write, kept apart from -1 (every packet was
  // written) and from a capture time of 0 or more.
  const std::vector<RecordedPacket> packets = Recording(video, audio, kS, feed);
  if (packets.empty()) return -2;
  const size_t stop = WriteRecording(writer, packets);
  if (stop == RecordingFailed) return -2;
  // stop is the index of the first packet not written; its capture time after kS is returned. The
  // two-minute test, for example, gets 120000.
  return stop < packets.size() ? CaptureMsAfter(kS, *packets[stop].packet) : -1;
}

class RecordEncoderFileTest : public ::testing::Test {
 protected:
  // mStreams hands the front, rear and audio sources to each writer made in these tests.
  RecordEncoderFileTest() : mVideo(320, 240, 2000000), mRear(320, 240, 2000000), mStreams(&mVideo, &mRear, &mAudio) {}
  void SetUp() override { ASSERT_TRUE(mVideo.ok() && mRear.ok() && mAudio.ok()); }

  VideoPackets mVideo;
  VideoPackets mRear;
  AudioPackets mAudio;
  TestStreams mStreams;
};

TEST_F(RecordEncoderFileTest, FrontFileCarriesVideoSoundAndDrivingData) {
  const std::string path = RecordTestPath("front.mp4");
  const __recorder_type spec = RecordTestSpec(320, 240, 60000);
  RecordEncoder writer(&spec, &mStreams);
  ASSERT_TRUE(writer.Open(path.c_str(), 0));
  // A freshly opened channel reports itself as not closed.
  EXPECT_FALSE(writer.IsClose());
  // The camera starts mid-second; a non-key frame comes first.
  mVideo.Next(At(kS, 100), true);  // the encoder's first frame is always a key frame
  // Taken after the discarded key, this 150 ms frame is not a key, and it is the first packet the
  // writer sees; the writer still keeps it.
  QPacketPtr early = mVideo.Next(At(kS, 150), false);
  ASSERT_FALSE(early->IsKey());
  EXPECT_FALSE(writer.VideoNeedClose(early.get()));
  EXPECT_EQ(writer.WriteVideoFrame(early.get()), 0);
  // -1: every packet of the feed went into this one file.
  EXPECT_EQ(FeedFile(writer, mVideo, &mAudio, Feed{200, 6000, 120}), -1);
  LogCapture log;
  EXPECT_EQ(writer.Close(0), 0);
  EXPECT_TRUE(writer.IsClose());
  EXPECT_TRUE(log.Contains("0:complete:(" + path + ") length: ")) << log.Text();
  EXPECT_TRUE(log.Contains("vframe 174")) << log.Text();  // 200 ms .. 5967 ms

  const nlohmann::json streams = FfprobeJson("-show_streams", path)["streams"];
  ASSERT_EQ(streams.size(), 3u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["profile"], "Main");
  EXPECT_EQ(streams[0]["level"], 31);
  EXPECT_EQ(streams[0]["width"], 320);
  EXPECT_EQ(streams[0]["height"], 240);
  EXPECT_EQ(streams[1]["codec_name"], "aac");
  EXPECT_EQ(streams[1]["sample_rate"], "22050");
  EXPECT_EQ(streams[1]["channels"], 1);
  EXPECT_EQ(streams[2]["codec_name"], "mov_text");
  EXPECT_EQ(streams[2]["codec_type"], "subtitle");

  EXPECT_EQ(KeyFrameIndexes(path).front(), 0);
  EXPECT_EQ(DecodeComplaints(path), std::string());
  // Texts about ten a second, as written (the muxer adds empty samples of
  // two bytes where no text shows).
  const nlohmann::json samples = FfprobeJson("-show_packets -show_data -select_streams s", path)["packets"];
  std::vector<nlohmann::json> texts;
  for (const auto& sample : samples) {
    if (sample["size"] != "2") texts.push_back(sample);
  }
  // 174 video frames, a text on every third one: 174 / 3 = 58.
  EXPECT_EQ(texts.size(), 58u);  // every third frame
  // The texts share the video's time line: the frame at 200 ms gives 0.2 s, and three frames later
  // (100 ms at 30 a second) gives 0.3 s.
  EXPECT_NEAR(FfprobeSeconds(texts[0]["pts_time"]), 0.2, 0.001);
  EXPECT_NEAR(FfprobeSeconds(texts[1]["pts_time"]), 0.3, 0.001);
  EXPECT_NE(texts[0]["data"].get<std::string>().find("SPEED"), std::string::npos) << texts[0]["data"];
}

TEST_F(RecordEncoderFileTest, RearFileIsVideoOnly) {
  const std::string path = RecordTestPath("rear.mp4");
  __recorder_type spec = RecordTestSpec(320, 240, 60000);
  // The spec is given a second channel so that Open can be called for channel 1.
  spec.channels = 2;
  RecordEncoder writer(&spec, &mStreams);
  ASSERT_TRUE(writer.Open(path.c_str(), 1));
  Feed feed{0, 3000, -1, 1};
  EXPECT_EQ(FeedFile(writer, mRear, nullptr, feed), -1);
  // Only channel 1 was opened, so a sound packet for channel 0 is answered with close.
  EXPECT_TRUE(writer.AudioNeedClose(mAudio.Next(At(kS, 3000)).get()));  // channel 0 has no file
  EXPECT_EQ(writer.Close(1), 0);
  const nlohmann::json streams = FfprobeJson("-show_streams", path)["streams"];
  // One stream: the rear file carries neither sound nor texts.
  ASSERT_EQ(streams.size(), 1u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_type"], "video");
  EXPECT_EQ(DecodeComplaints(path), std::string());
}

TEST_F(RecordEncoderFileTest, SoundAndVideoShareTheFilesTimeLine) {
  const std::string path = RecordTestPath("timeline.mp4");
  const __recorder_type spec = RecordTestSpec(320, 240, 60000);
  RecordEncoder writer(&spec, &mStreams);
  ASSERT_TRUE(writer.Open(path.c_str(), 0));
  // Sound from the second before the first key frame is left out; the
  // first block written lies 1.3 s after the start of the key frame's second.
  QPacketPtr key = mVideo.Next(At(kS, 200), true);
  ASSERT_FALSE(writer.VideoNeedClose(key.get()));
  ASSERT_EQ(writer.WriteVideoFrame(key.get()), 0);
  // This block lies in the second before the key frame's second, so it is left out, yet the write
  // still returns 0.
  EXPECT_EQ(writer.WriteAudioFrame(mAudio.Next(At(kS, -300)).get()), 0);
  // A packet not later than its stream's last is skipped.
  EXPECT_EQ(writer.WriteVideoFrame(mVideo.Next(At(kS, 200), false).get()), 0);
  EXPECT_EQ(FeedFile(writer, mVideo, &mAudio, Feed{233, 4000, 1300}), -1);
  EXPECT_EQ(writer.Close(0), 0);

  const nlohmann::json audio = FfprobeJson("-show_packets -select_streams a", path)["packets"];
  ASSERT_FALSE(audio.empty());
  // The audio time line starts at the start of the key frame's second, the same as the video's,
  // where the key at 200 ms reads 0.2 s.
  EXPECT_NEAR(FfprobeSeconds(audio[0]["pts_time"]), 1.3, 0.05);
  const nlohmann::json video = FfprobeJson("-show_packets -select_streams v", path)["packets"];
  ASSERT_FALSE(video.empty());
  EXPECT_NEAR(FfprobeSeconds(video[0]["pts_time"]), 0.2, 0.001);
  EXPECT_EQ(video.size(), 1u + 114u);  // the key frame, then 233 ms .. 3999 ms
  for (size_t i = 1; i < video.size(); ++i) {
    EXPECT_LT(FfprobeSeconds(video[i - 1]["pts_time"]), FfprobeSeconds(video[i]["pts_time"])) << i;
  }
  EXPECT_EQ(DecodeComplaints(path), std::string());
}

TEST_F(RecordEncoderFileTest, TwoMinuteFileEndsAtTheFirstKeyFrameAfter120Seconds) {
  VideoPackets small(64, 48, 100000);
  TestStreams streams(&small, nullptr, nullptr);
  const std::string path = RecordTestPath("two_minutes.mp4");
  // A 120 s clip without voice; the small 64x48 source comes from the streams object made above.
  const __recorder_type spec = RecordTestSpec(64, 48, 120000, 0, 0);
  RecordEncoder writer(&spec, &streams);
  ASSERT_TRUE(writer.Open(path.c_str(), 0));
  // The feed runs to 130 s, but the first packet left for the next file is the key frame at 120000
  // ms.
  EXPECT_EQ(FeedFile(writer, small, nullptr, Feed{400, 130000}), 120000);
  EXPECT_EQ(writer.Close(0), 0);
  const nlohmann::json format = FfprobeJson("-show_format", path)["format"];
  // The frames run from 400 ms to just before 120000 ms, so the file lasts 120 - 0.4 = 119.6 s.
  EXPECT_NEAR(FfprobeSeconds(format["duration"]), 119.6, 0.1);
}

// The avcC box's parameter sets are the encoder's header, and the same as
// those the first key frame carries in its data.
TEST_F(RecordEncoderFileTest, ParameterSetsAreTheEncodersHeader) {
  const std::string path = RecordTestPath("avcc.mp4");
  const __recorder_type spec = RecordTestSpec(320, 240, 60000, 0, 0);
  RecordEncoder writer(&spec, &mStreams);
  ASSERT_TRUE(writer.Open(path.c_str(), 0));
  EXPECT_EQ(FeedFile(writer, mVideo, nullptr, Feed{0, 1500}), -1);
  EXPECT_EQ(writer.Close(0), 0);

  // The header's NAL units (Annex-B, start codes of 3 or 4 bytes).
  const std::string header = mVideo.Header();
  std::vector<std::string> units;
  for (size_t at = header.find(std::string("\0\0\1", 3)); at != std::string::npos;) {
    const size_t begin = at + 3;
    const size_t next = header.find(std::string("\0\0\1", 3), begin);
    std::string unit = header.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
    if (next != std::string::npos && !unit.empty() && unit.back() == '\0') unit.pop_back();
    units.push_back(unit);
    at = next;
  }
  ASSERT_EQ(units.size(), 2u);  // SPS, PPS

  const nlohmann::json stream = FfprobeJson("-show_streams -show_data -select_streams v", path)["streams"][0];
  const std::string avcc = FfprobeBytes(stream["extradata"]);
  ASSERT_GE(avcc.size(), 8u);
  // Byte 0 of the avcC box is its configuration version, 1.
  EXPECT_EQ(avcc[0], 1);
  EXPECT_EQ(static_cast<uint8_t>(avcc[5]) & 0x1F, 1);  // one SPS
  // The SPS length is a big-endian 16-bit value at byte 6, and the SPS itself starts at byte 8.
  const size_t spsLength = bytecodec::GetBe16(reinterpret_cast<const uint8_t*>(avcc.data() + 6));
  EXPECT_EQ(avcc.substr(8, spsLength), units[0]);
  EXPECT_EQ(avcc[8 + spsLength], 1);  // one PPS
  // After the SPS come the PPS count byte, then a 16-bit length at 9 + spsLength, then the PPS at
  // 11 + spsLength.
  const size_t ppsLength = bytecodec::GetBe16(reinterpret_cast<const uint8_t*>(avcc.data() + 9 + spsLength));
  EXPECT_EQ(avcc.substr(11 + spsLength, ppsLength), units[1]);

  // The interval %+#1 makes ffprobe read only the first video packet, the key frame.
  const nlohmann::json first = FfprobeJson("-show_packets -show_data -select_streams v -read_intervals %+#1", path);
  const std::string key = FfprobeBytes(first["packets"][0]["data"]);
  // Length-prefixed units in the sample: the same SPS and PPS lead it.
  for (const std::string& unit : units) {
    // MP4 samples carry each unit behind a four-byte big-endian length, so that prefix plus the
    // unit is searched for.
    std::string prefixed(4, '\0');
    bytecodec::PutBe32(reinterpret_cast<uint8_t*>(&prefixed[0]), static_cast<uint32_t>(unit.size()));
    EXPECT_NE(key.find(prefixed + unit), std::string::npos);
  }
}

TEST_F(RecordEncoderFileTest, SubtitleTextIsCutAtTheBufferSize) {
  const std::string path = RecordTestPath("long_text.mp4");
  const __recorder_type spec = RecordTestSpec(320, 240, 60000, 0, 1);
  RecordEncoder writer(&spec, &mStreams);
  ASSERT_TRUE(writer.Open(path.c_str(), 0));
  QPacketPtr key = mVideo.Next(At(kS, 0), true);
  const std::string text(2000, 'x');
  // A 2000-byte text attached to the key frame; the first subtitle sample is expected to hold
  // kSubtitleSize bytes of it.
  key->SetExtra(text.data(), static_cast<uint32_t>(text.size()));
  ASSERT_FALSE(writer.VideoNeedClose(key.get()));
  ASSERT_EQ(writer.WriteVideoFrame(key.get()), 0);
  EXPECT_EQ(FeedFile(writer, mVideo, nullptr, Feed{33, 1000}), -1);
  EXPECT_EQ(writer.Close(0), 0);
  const nlohmann::json texts = FfprobeJson("-show_packets -select_streams s", path)["packets"];
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0]["size"], std::to_string(RecordEncoder::kSubtitleSize));
}

TEST_F(RecordEncoderFileTest, FailedOpenLeavesTheChannelClosed) {
  const __recorder_type spec = RecordTestSpec(320, 240, 60000);
  RecordEncoder writer(&spec, &mStreams);
  LogCapture log;
  // Three ways to fail: the folder does not exist, so the file cannot be opened; /dev/full opens
  // but the header cannot be written; and a 200-character name, whose log is not checked.
  EXPECT_FALSE(writer.Open(RecordTestPath("missing/folder.mp4").c_str(), 0));
  EXPECT_TRUE(log.Contains("failed to open output file.")) << log.Text();
  EXPECT_FALSE(writer.Open("/dev/full", 0));
  EXPECT_TRUE(log.Contains("/dev/full: failed to write header.")) << log.Text();
  EXPECT_FALSE(writer.Open(std::string(200, 'a').c_str(), 0));
  EXPECT_TRUE(writer.IsClose());
  // After the failed opens the channel has no output, so any video packet is answered with close.
  EXPECT_TRUE(writer.VideoNeedClose(mVideo.Next(At(kS, 0), true).get()));
  EXPECT_EQ(writer.Close(0), 0);  // nothing open: nothing to do

  // A channel without an encoder: no stream to describe.
  TestStreams noRear(&mVideo, nullptr, &mAudio);
  RecordEncoder rear(&spec, &noRear);
  EXPECT_FALSE(rear.Open(RecordTestPath("no_encoder.mp4").c_str(), 1));
  EXPECT_TRUE(log.Contains("no_encoder.mp4: failed to create video stream.")) << log.Text();
  EXPECT_FALSE(std::filesystem::exists(RecordTestPath("no_encoder.mp4")));

  const std::string good = RecordTestPath("after_failures.mp4");
  // The same writer still opens and writes a clean file after all of these failures.
  ASSERT_TRUE(writer.Open(good.c_str(), 0));
  EXPECT_EQ(FeedFile(writer, mVideo, &mAudio, Feed{0, 1500, 0}), -1);
  EXPECT_EQ(writer.Close(0), 0);
  EXPECT_EQ(DecodeComplaints(good), std::string());
}

}  // namespace
