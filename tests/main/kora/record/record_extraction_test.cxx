// Snapshots and video spans cut out of recordings on the card for the fleet
// back-ends. The recordings are written by the device's MP4 writer into
// slot files it took over (60 s each, video and sound); ffmpeg and ffprobe
// run through the simulated executor, and what comes out is read with
// ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/record/record_encoder.h"
#include "main/kora/record/record_storage.h"
#include "tests/main/kora/record/record_packets.h"
#include "tests/support/executor_process.h"
#include "tests/support/ffprobe_json.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_probe.h"
#include "tests/support/picture_probe.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"

namespace {

constexpr long kS = kRecordTestSecond;  // the first recording's start
constexpr int kWidth = 64;
constexpr int kHeight = 48;
// The rear-view tag of the second recording: shell words a card name can hold.
constexpr const char* kShellTag = "$(touch injected)";

class RecordExtractionTest : public ::testing::Test {
 protected:
  // Sixty seconds of video and sound, made once: every recording holds them.
  static void SetUpTestSuite() {
    sVideo = new VideoPackets(kWidth, kHeight, 200000);
    sAudio = new AudioPackets();
    ASSERT_TRUE(sVideo->ok() && sAudio->ok());
    sPackets = new std::vector<RecordedPacket>(Recording(*sVideo, sAudio, kS, Feed{0, 60000, 0}));
    ASSERT_FALSE(sPackets->empty());
  }
  static void TearDownTestSuite() {
    delete sPackets;
    delete sAudio;
    delete sVideo;
  }

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
    ASSERT_TRUE(executor.Start()) << executor.Output();
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    LaySlots(RECORD_TYPE_NOR, 4);
    LaySlots(RECORD_TYPE_DSM, 3);
    auto* storage = RecordStorage::Instance();
    storage->ScanDirectory(RECORD_TYPE_NOR);
    storage->ScanDirectory(RECORD_TYPE_DSM);
    // Two finished normal recordings, one after the other, and the one
    // being recorded.
    first = Record(RECORD_TYPE_NOR, PacketTimestampQueue::kNor, kS, "NOR", true);
    second = Record(RECORD_TYPE_NOR, PacketTimestampQueue::kNor, kS + 60, kShellTag, true);
    current = Record(RECORD_TYPE_NOR, PacketTimestampQueue::kNor, kS + 120, "NOR", false);
    ASSERT_FALSE(first.empty() || second.empty() || current.empty());
  }
  void TearDown() override {
    for (auto& row : RecordStorage::dirs_) row.files.clear();
    RecordStorage::Destroy();
    ConfigManager::Destroy();
  }

  // `count` sparse slot files of the recording directory `dir`.
  void LaySlots(__record_type dir, int count) {
    const std::string folder = root.Path(RecordStorage::dirs_[dir].path);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      const std::string slot = folder + "/" + RecordStorage::SlotFileName(dir, i);
      std::ofstream{slot};
      std::filesystem::resize_file(slot, RecordStorage::kSlotFileSize);
    }
  }

  // Takes a slot over as the recorder does and writes the sixty seconds
  // into it; `done` closes it in the list. The device path, "" on failure.
  std::string Record(__record_type dir, PacketTimestampQueue queue, long start, const char* tag, bool done) {
    neighbours.SetPacketTimestamp(queue, start);
    char path[RecordStorage::kPathSize] = {};
    if (RecordStorage::Instance()->GetOverWriteFile(dir, path, tag) != 1) return "";
    TestStreams streams(sVideo, nullptr, sAudio);
    const __recorder_type spec = RecordTestSpec(kWidth, kHeight, 60000);
    RecordEncoder writer(&spec, &streams);
    if (!writer.Open(root.Path(path).c_str(), 0)) return "";
    if (WriteRecording(writer, *sPackets) != sPackets->size() || writer.Close(0) != 0) return "";
    if (done) RecordStorage::Instance()->WriteFileDone(dir, path);
    return path;
  }

  double Duration(const std::string& devicePath) {
    return FfprobeSeconds(FfprobeJson("-show_format", root.Path(devicePath))["format"]["duration"]);
  }
  std::vector<std::string> StreamKinds(const std::string& devicePath) {
    std::vector<std::string> kinds;
    const nlohmann::json report = FfprobeJson("-show_streams", root.Path(devicePath));
    for (const auto& stream : report["streams"]) {
      kinds.push_back(stream["codec_type"].get<std::string>());
    }
    return kinds;
  }

  static VideoPackets* sVideo;
  static AudioPackets* sAudio;
  static std::vector<RecordedPacket>* sPackets;

  TestRoot root;
  ExecutorProcess executor{root};
  RecordingNeighbours neighbours;
  std::string first, second, current;
};

VideoPackets* RecordExtractionTest::sVideo = nullptr;
AudioPackets* RecordExtractionTest::sAudio = nullptr;
std::vector<RecordedPacket>* RecordExtractionTest::sPackets = nullptr;

TEST_F(RecordExtractionTest, SpansAreCutAndJoinedAcrossRecordings) {
  struct Case {
    long begin, end;
    const char* why;
  };
  const Case cases[] = {
      {kS + 30, kS + 90, "across the two recordings"},
      {kS + 10, kS + 50, "inside the first"},
      {kS + 75, kS + 119, "to the end of the second"},
  };
  auto* storage = RecordStorage::Instance();
  for (const Case& c : cases) {
    char out[] = "/tmp/playback.mp4";
    const int size = storage->GetPlayBackFile(c.begin, c.end, out, RECORD_TYPE_NOR);
    EXPECT_GT(size, 0) << c.why << "\n" << executor.Log();
    EXPECT_EQ(static_cast<uintmax_t>(size), std::filesystem::file_size(root.Path(out))) << c.why;
    EXPECT_NEAR(Duration(out), static_cast<double>(c.end - c.begin), 1.0) << c.why;
    // The join keeps the picture and the sound.
    EXPECT_EQ(StreamKinds(out), (std::vector<std::string>{"video", "audio"})) << c.why;
    const auto complaints = DecodeComplaints(root.Path(out));
    ASSERT_TRUE(complaints.has_value()) << c.why;
    EXPECT_EQ(*complaints, "") << c.why;
    EXPECT_FALSE(root.Exists("/tmp/video")) << c.why;
  }
  // The second recording's name went through ffprobe's command line as text.
  EXPECT_FALSE(root.Exists("/injected"));
  EXPECT_FALSE(std::filesystem::exists("injected"));
  EXPECT_NE(executor.Log().find("ffprobe"), std::string::npos);
}

TEST_F(RecordExtractionTest, NothingComesOfTheOpenFileAnEmptyPeriodOrNoRecording) {
  auto* storage = RecordStorage::Instance();
  struct Case {
    long begin, end;
    const char* line;
  };
  const Case cases[] = {
      {kS + 125, kS + 150, "Do not use Current Recording File"},
      {kS + 50, kS + 50, "period error"},
      {kS + 90, kS + 30, "period error"},
      {kS - 600, kS - 120, ""},
  };
  for (const Case& c : cases) {
    LogCapture log;
    char out[] = "/tmp/playback.mp4";
    EXPECT_EQ(storage->GetPlayBackFile(c.begin, c.end, out, RECORD_TYPE_NOR), 0) << c.begin - kS;
    EXPECT_FALSE(root.Exists(out)) << c.begin - kS;
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
  }
  char out[] = "/tmp/playback.mp4";
  EXPECT_EQ(storage->GetPlayBackFile(kS, kS + 30, out, RECORD_TYPE_COUNT), 0);
}

TEST_F(RecordExtractionTest, AnUnfinishedRecordingEndsTheWalk) {
  // The recorder lost the first file's close: the walk stops there.
  RecordStorage::dirs_[RECORD_TYPE_NOR].files.clear();
  RecordStorage::Instance()->ScanDirectory(RECORD_TYPE_NOR);
  for (auto& file : RecordStorage::dirs_[RECORD_TYPE_NOR].files) {
    if (first.find(file.name) != std::string::npos) file.complete = 0;
  }
  LogCapture log;
  char out[] = "/tmp/playback.mp4";
  EXPECT_EQ(RecordStorage::Instance()->GetPlayBackFile(kS + 30, kS + 90, out, RECORD_TYPE_NOR), 0);
  EXPECT_TRUE(log.Contains("complete Brake...?"));
}

TEST_F(RecordExtractionTest, DriverMonitoringClipsCountThirtySeconds) {
  const std::string clip = Record(RECORD_TYPE_DSM, PacketTimestampQueue::kPre, kS, "DRO", true);
  const std::string open = Record(RECORD_TYPE_DSM, PacketTimestampQueue::kPre, kS + 40, "DRO", false);
  ASSERT_FALSE(clip.empty() || open.empty());
  auto* storage = RecordStorage::Instance();
  char out[] = "/tmp/dsm.mp4";
  EXPECT_GT(storage->GetDSMPlayBackFile(kS + 5, kS + 15, out), 0) << executor.Log();
  EXPECT_NEAR(Duration(out), 10.0, 1.0);
  // Past the clip's thirty seconds only the open clip overlaps: it ends the
  // walk, quietly.
  LogCapture log;
  EXPECT_EQ(storage->GetDSMPlayBackFile(kS + 45, kS + 50, out), 0);
  EXPECT_FALSE(log.Contains("complete Brake"));
  EXPECT_EQ(storage->GetDSMPlayBackFile(kS + 15, kS + 5, out), 0);
}

TEST_F(RecordExtractionTest, SnapshotIsOnePictureOfTheMoment) {
  auto* storage = RecordStorage::Instance();
  for (const long at : {kS + 20, kS + 70}) {
    char out[] = "/tmp/snapshot.jpg";
    EXPECT_GT(storage->GetSnapshotFile(at, out), 0) << at - kS << "\n" << executor.Log();
    const auto picture = ProbePicture(root.Path(out));
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, kWidth);
    EXPECT_EQ(picture->height, kHeight);
    const auto frames = FfprobeJson("-count_frames -show_streams", root.Path(out))["streams"];
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["codec_name"], "mjpeg");
    EXPECT_EQ(frames[0]["nb_read_frames"], "1");
  }
  EXPECT_FALSE(root.Exists("/injected"));

  // The file being recorded, and a moment no recording holds: nothing.
  for (const long at : {kS + 130, kS - 30}) {
    char out[] = "/tmp/nothing.jpg";
    EXPECT_EQ(storage->GetSnapshotFile(at, out), 0) << at - kS;
    EXPECT_FALSE(root.Exists(out));
  }

}

TEST_F(RecordExtractionTest, APieceStartsAtAKeyFrameAndEndsAtItsEnd) {
  char out[] = "/tmp/piece.mp4";
  ASSERT_EQ(RecordStorage::GetExtractMP4(first.c_str(), 10, 25, out, true), 1);
  EXPECT_NEAR(Duration(out), 15.0, 1.0);
  EXPECT_EQ(StreamKinds(out), (std::vector<std::string>{"video", "audio", "subtitle"}));
  const std::vector<int> keys = KeyFrameIndexes(root.Path(out));
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), 0);
  // Not the last piece: to the recording's end.
  ASSERT_EQ(RecordStorage::GetExtractMP4(first.c_str(), 50, 52, out, false), 1);
  EXPECT_NEAR(Duration(out), 10.0, 1.0);

  LogCapture log;
  EXPECT_EQ(RecordStorage::GetExtractMP4(first.c_str(), 20, 20, out, true), 0);
  EXPECT_EQ(RecordStorage::GetExtractMP4("/mnt/sdcard/NOR/missing.mp4", 0, 10, out, true), 0);
  EXPECT_TRUE(log.Contains("Could not open input file"));
  EXPECT_EQ(RecordStorage::GetExtractMP4(first.c_str(), 0, 10, "/tmp/no/such/folder/piece.mp4", true), 0);
  EXPECT_TRUE(log.Contains("Could not open output file"));
  EXPECT_EQ(RecordStorage::GetMP4duration(first.c_str()), 59);
  EXPECT_EQ(RecordStorage::GetMP4duration("/mnt/sdcard/NOR/missing.mp4"), 0);
}

}  // namespace
