// The MP4 writer on the card's slot files: a 40 MiB slot that holds an
// older recording and a repair block is written in place and keeps both
// its length and its block; a file cut by a killed writer or by a power
// loss (copies of a closed slot cut anywhere over the older bytes) is made
// playable by Seal; the replay camera's decoder reads closed and sealed
// slots to their last picture. Everything read back with ffprobe/ffmpeg.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/record/mp4_box_reader.h"
#include "main/kora/record/record_decoder.h"
#include "main/kora/record/record_encoder.h"
#include "main/kora/record/record_rbuffer.h"
#include "main/kora/record/record_storage.h"
#include "tests/main/kora/record/record_packets.h"
#include "tests/support/child_process.h"
#include "tests/support/ffprobe_json.h"
#include "tests/support/media_probe.h"
#include "tests/support/read_host_file.h"

namespace {

constexpr long kS = kRecordTestSecond;
constexpr size_t kSlotSize = RecordStorage::kSlotFileSize;
constexpr size_t kBlockOffset = RecordStorage::kRepairBlockOffset;

void WriteHostFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites `bytes` at `offset` of the file, which keeps its length.
void Overwrite(const std::string& path, size_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The top-level boxes of a file, fragments as one "moof/mdat" entry each,
// and where the last box ends.
struct Layout {
  std::vector<std::string> types;
  uint64_t end = 0;
  int fragments = 0;
  std::vector<uint64_t> fragmentEnds;
  std::vector<uint64_t> mdatStarts;
};

Layout TopBoxes(const std::string& path) {
  Layout layout;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) return layout;
  Mp4BoxReader reader(fd, static_cast<uint64_t>(status.st_size));
  Mp4Box box;
  while (reader.Next(box)) {
    char type[5] = {};
    bytecodec::PutBe32(reinterpret_cast<uint8_t*>(type), box.type);
    if (std::string(type) == "mdat" && !layout.types.empty() && layout.types.back() == "moof") {
      layout.types.back() = "moof/mdat";
      ++layout.fragments;
      layout.fragmentEnds.push_back(box.end());
      layout.mdatStarts.push_back(box.offset);
    } else {
      layout.types.push_back(type);
    }
    layout.end = box.end();
  }
  close(fd);
  return layout;
}

// The boxes as one line: "ftyp moov moof/mdat*9 mfra free".
std::string Summary(const Layout& layout) {
  std::string text;
  for (size_t i = 0; i < layout.types.size();) {
    size_t run = 1;
    while (i + run < layout.types.size() && layout.types[i + run] == layout.types[i]) ++run;
    text += (text.empty() ? "" : " ") + layout.types[i] + (run > 1 ? "*" + std::to_string(run) : "");
    i += run;
  }
  return text;
}

// Seconds of video in the file: its frames as ffprobe reads them, at 30 a
// second.
double VideoSeconds(const std::string& path) {
  const nlohmann::json streams = FfprobeJson("-select_streams v -count_packets -show_entries stream=nb_read_packets",
                                             path)["streams"];
  if (!streams.is_array() || streams.empty() || !streams[0]["nb_read_packets"].is_string()) return -1;
  return std::stoi(streams[0]["nb_read_packets"].get<std::string>()) / 30.0;
}

uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// A slot as the card holds it after earlier use: an older fragmented
// recording from its start, other old bytes after it, the repair block in
// the last 64 KiB.
class RecordSlotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string older = RecordTestPath("older.mp4");
    std::string output;
    ASSERT_TRUE(RunTool("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=30 -f lavfi -i sine=r=22050 "
                        "-t 20 -c:v libx264 -preset ultrafast -qp 8 -g 30 -c:a aac -ac 1 -movflags "
                        "frag_keyframe+empty_moov+default_base_moof " +
                            ShellQuoted(older),
                        &output, true))
        << output;
    std::string slot = ReadHostFile(older);
    ASSERT_GT(slot.size(), 30u * 1024 * 1024);
    ASSERT_LT(slot.size(), kBlockOffset);
    for (size_t i = slot.size(); i < kBlockOffset; ++i) slot += static_cast<char>(0xA5 ^ (i >> 12));
    for (size_t i = 0; i < RecordStorage::kRepairBlockSize; ++i) slot += static_cast<char>(i * 7 + 3);
    sOlder = new std::string(std::move(slot));

    // Ten seconds of front packets, written into a slot and a new file.
    VideoPackets video(320, 240, 2000000);
    AudioPackets audio;
    ASSERT_TRUE(video.ok() && audio.ok());
    sPackets = new std::vector<RecordedPacket>(Recording(video, &audio, kS, Feed{100, 10100, 150}));
    ASSERT_FALSE(sPackets->empty());
    TestStreams streams(&video, nullptr, &audio);
    WriteHostFile(SlotPath(), *sOlder);
    const __recorder_type spec = RecordTestSpec(320, 240, 60000);
    for (const std::string& path : {SlotPath(), PlainPath()}) {
      RecordEncoder writer(&spec, &streams);
      ASSERT_TRUE(writer.Open(path.c_str(), 0));
      ASSERT_EQ(WriteRecording(writer, *sPackets), sPackets->size());
      ASSERT_EQ(writer.Close(0), 0);
    }
  }
  static void TearDownTestSuite() {
    delete sOlder;
    delete sPackets;
    sOlder = nullptr;
    sPackets = nullptr;
  }

  static std::string SlotPath() { return RecordTestPath("slot.mp4"); }
  static std::string PlainPath() { return RecordTestPath("plain.mp4"); }

  static std::string* sOlder;  // the slot before the recording
  static std::vector<RecordedPacket>* sPackets;
};

std::string* RecordSlotTest::sOlder = nullptr;
std::vector<RecordedPacket>* RecordSlotTest::sPackets = nullptr;

TEST_F(RecordSlotTest, SlotKeepsItsLengthAndRepairBlockAndHidesTheOlderBytes) {
  const std::string slot = ReadHostFile(SlotPath());
  const std::string plain = ReadHostFile(PlainPath());
  ASSERT_EQ(slot.size(), kSlotSize);
  ASSERT_GT(plain.size(), 1048608u + 4);  // the file reaches past 1 MiB
  // The slot begins with exactly the new file's bytes, then a 'free' box
  // over everything else, which is left as it was: the older bytes and the
  // repair block.
  EXPECT_TRUE(slot.compare(0, plain.size(), plain) == 0);
  uint8_t header[8];
  bytecodec::PutBe32(header, static_cast<uint32_t>(kSlotSize - plain.size()));
  std::memcpy(header + 4, "free", 4);
  EXPECT_EQ(slot.substr(plain.size(), 8), std::string(reinterpret_cast<char*>(header), 8));
  EXPECT_TRUE(slot.compare(plain.size() + 8, std::string::npos, *sOlder, plain.size() + 8, std::string::npos) == 0);
  EXPECT_EQ(slot.substr(kBlockOffset), sOlder->substr(kBlockOffset));

  EXPECT_EQ(Summary(TopBoxes(PlainPath())), "ftyp moov moof/mdat*11 mfra");
  EXPECT_EQ(TopBoxes(PlainPath()).end, plain.size());
  const Layout layout = TopBoxes(SlotPath());
  EXPECT_EQ(Summary(layout), "ftyp moov moof/mdat*11 mfra free");
  EXPECT_EQ(layout.end, kSlotSize);

  EXPECT_EQ(DecodeComplaints(SlotPath()), std::string());
  EXPECT_NEAR(VideoSeconds(SlotPath()), 10.0, 0.05);
  EXPECT_NEAR(FfprobeSeconds(FfprobeJson("-show_format", SlotPath())["format"]["duration"]), 10.1, 0.1);
}

TEST_F(RecordSlotTest, SealLeavesFinishedFilesAlone) {
  for (const std::string& path : {SlotPath(), PlainPath()}) {
    const std::string before = ReadHostFile(path);
    EXPECT_EQ(RecordEncoder::Seal(path.c_str()), 1) << path;
    EXPECT_TRUE(ReadHostFile(path) == before) << path;
  }
  EXPECT_EQ(RecordEncoder::Seal(RecordTestPath("no_such_file.mp4").c_str()), -1);
}

// Copies of the closed slot cut anywhere (the new bytes up to the cut, the
// older ones after it, as after a power loss) are sealed at their last whole
// fragment but one and play cleanly with all but their last seconds.
class RecordSlotCutTest : public RecordSlotTest {
 protected:
  void SetUp() override {
    mLayout = TopBoxes(PlainPath());
    ASSERT_EQ(mLayout.fragments, 11);  // 0.1 s to 1 s, then a second each, and 10 s to 10.1 s
  }

  void CheckCuts(const std::vector<size_t>& cuts) {
    const std::string closed = ReadHostFile(SlotPath());
    const size_t mp4End = ReadHostFile(PlainPath()).size() + 8;
    // When each byte of the file was captured: a cut keeps the video before it.
    const nlohmann::json packets = FfprobeJson("-show_packets -select_streams v", PlainPath())["packets"];
    auto secondsBefore = [&](size_t cut) {
      double seconds = 0;
      for (const auto& packet : packets) {
        if (std::stoul(packet["pos"].get<std::string>()) + std::stoul(packet["size"].get<std::string>()) <= cut) {
          seconds = std::max(seconds, FfprobeSeconds(packet["pts_time"]) + 1 / 30.0);
        }
      }
      return seconds;
    };
    const std::string copy = RecordTestPath("cut.mp4");
    WriteHostFile(copy, *sOlder);
    for (size_t cut : cuts) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      Overwrite(copy, 0, closed.substr(0, cut) + sOlder->substr(cut, mp4End - cut));
      const bool secondStarted = cut > mLayout.fragmentEnds[0];
      const int sealed = RecordEncoder::Seal(copy.c_str());
      if (!secondStarted) {
        EXPECT_EQ(sealed, -1);
        continue;
      }
      EXPECT_EQ(sealed, 0);
      EXPECT_EQ(FileSize(copy), kSlotSize);
      EXPECT_EQ(DecodeComplaints(copy), std::string());
      EXPECT_GE(VideoSeconds(copy), secondsBefore(cut) - 2.0);
      EXPECT_EQ(RecordEncoder::Seal(copy.c_str()), 1);  // sealed for good
    }
  }

  Layout mLayout;
};

TEST_F(RecordSlotCutTest, SealEndsCopiesCutAtEachFragmentsEnd) {
  CheckCuts(std::vector<size_t>(mLayout.fragmentEnds.begin(), mLayout.fragmentEnds.end()));
}

// Inside the media data of the first, the second, a middle and the last
// fragment.
TEST_F(RecordSlotCutTest, SealEndsCopiesCutInsideMediaData) {
  std::vector<size_t> cuts;
  for (int i : {0, 1, mLayout.fragments / 2, mLayout.fragments - 1}) {
    cuts.push_back(mLayout.mdatStarts[i] + (mLayout.fragmentEnds[i] - mLayout.mdatStarts[i]) / 2);
  }
  CheckCuts(cuts);
}

// A writer killed while it records: every whole fragment is in the file.
TEST_F(RecordSlotTest, KilledWriterLeavesASealableFile) {
  const std::string slot = RecordTestPath("killed.mp4");
  WriteHostFile(slot, *sOlder);
  ChildProcess child;
  ASSERT_TRUE(child.Start([&] {
    VideoPackets video(320, 240, 2000000);
    AudioPackets audio;
    TestStreams streams(&video, nullptr, &audio);
    const __recorder_type spec = RecordTestSpec(320, 240, 60000);
    RecordEncoder writer(&spec, &streams);
    if (!writer.Open(slot.c_str(), 0)) _exit(2);
    const std::vector<RecordedPacket> packets = Recording(video, &audio, kS, Feed{0, 8300, 0});
    if (WriteRecording(writer, packets) != packets.size()) _exit(3);
    ChildProcess::NotifyReady();
    for (;;) pause();
  }));
  ASSERT_TRUE(child.WaitReady());
  ASSERT_TRUE(child.Signal(SIGKILL));
  EXPECT_EQ(child.Wait(), 128 + SIGKILL);

  EXPECT_EQ(RecordEncoder::Seal(slot.c_str()), 0);
  const std::string sealed = ReadHostFile(slot);
  EXPECT_EQ(sealed.size(), kSlotSize);
  EXPECT_TRUE(sealed.compare(kBlockOffset, std::string::npos, *sOlder, kBlockOffset, std::string::npos) == 0);
  EXPECT_EQ(DecodeComplaints(slot), std::string());
  EXPECT_GE(VideoSeconds(slot), 5.0);
}

// The replay camera plays closed and sealed slots to their last picture.
TEST_F(RecordSlotTest, ReplayDecoderReadsClosedAndSealedSlotsToTheEnd) {
  const std::string sealed = RecordTestPath("sealed.mp4");
  WriteHostFile(sealed, *sOlder);
  const Layout layout = TopBoxes(PlainPath());
  const size_t cut = layout.mdatStarts[6] + 100;  // inside the seventh fragment
  Overwrite(sealed, 0, ReadHostFile(SlotPath()).substr(0, cut));
  ASSERT_EQ(RecordEncoder::Seal(sealed.c_str()), 0);

  for (const std::string& path : {SlotPath(), sealed}) {
    SCOPED_TRACE(path);
    const auto probe = ProbeVideoStream(path);
    ASSERT_TRUE(probe.has_value());
    RecordRBuffer ring(4, RecordDecoder::kPictureSize);
    RecordDecoder decoder;
    ASSERT_TRUE(decoder.Open(path.c_str()));
    int pictures = 0;
    int result = 0;
    for (int reads = 0; reads < 100000 && (result = decoder.Read(&ring)) >= 0; ++reads) {
      while (ring.Get() != nullptr) {
        ++pictures;
        ring.Pop();
      }
    }
    while (ring.Get() != nullptr) {
      ++pictures;
      ring.Pop();
    }
    EXPECT_LT(result, 0);  // the end of the file
    EXPECT_EQ(pictures, probe->frames);
    EXPECT_GE(pictures, 5 * 30);
  }
}

}  // namespace
