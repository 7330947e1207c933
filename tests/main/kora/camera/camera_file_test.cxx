// The replay camera, its recording decoder and frame ring, over clips that
// ffmpeg writes at test time into the card's "DSM" folder of a test root:
// the files play in sorted order (hidden, unplayable and non-regular ones
// skipped), frames are due by their time stamps on a driven clock, every
// 3rd frame reaches the algorithm, and the camera can be deleted while a
// clip plays.
#include "main/kora/camera/camera_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/record/record_decoder.h"
#include "main/kora/record/record_rbuffer.h"
#include "platform/fat_attributes.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A clip of a uniform grey `level` (RGB), `frames` frames at 30 per second.
struct Clip {
  std::string name;
  int level;
  const char* size = "1280x720";
  bool audio = false;
  int frames = 15;
};

bool MakeClip(const std::string& path, const Clip& clip) {
  char color[16];
  std::snprintf(color, sizeof(color), "0x%02x%02x%02x", clip.level, clip.level, clip.level);
  std::string command = "ffmpeg -v error -y -f lavfi -i color=c=" + std::string(color) + ":s=" + clip.size + ":r=30";
  if (clip.audio) command += " -f lavfi -i sine=f=440 -c:a aac -shortest";
  command += " -frames:v " + std::to_string(clip.frames) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10 '" +
             path + "' </dev/null";
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Mean of a luma plane.
int MeanLuma(const uint8_t* luma, size_t size) {
  uint64_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += luma[i];
  return static_cast<int>(sum / size);
}

// The clip a displayed frame came from, by its grey level.
char ClipOf(int meanLuma) {
  if (meanLuma < 100) return 'a';   // RGB 0x40: Y about 71
  if (meanLuma > 150) return 'b';   // RGB 0xc0: Y about 181
  return 'c';                       // RGB 0x80: Y about 126
}

class Seen {
 public:
  CameraConsumers Bind() {
    CameraConsumers table;
    table.display = [this](V4L2BUF_t* frame) {
      const char clip = ClipOf(MeanLuma(frame->vir_y, static_cast<size_t>(frame->width) * frame->height));
      std::lock_guard<std::mutex> lock(mMutex);
      mDisplay.push_back(clip);
      mSizes.emplace_back(frame->width, frame->height);
    };
    table.algorithm = [this](void* /*image*/, unsigned long number) {
      std::lock_guard<std::mutex> lock(mMutex);
      mAlgorithm.push_back(number);
    };
    return table;
  }
  std::string Display() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDisplay;
  }
  // The clips in the order they were shown (runs of one clip as one).
  std::string Clips() {
    std::string runs;
    for (char c : Display()) {
      if (runs.empty() || runs.back() != c) runs.push_back(c);
    }
    return runs;
  }
  std::vector<unsigned long> Algorithm() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAlgorithm;
  }
  std::vector<std::pair<uint32_t, uint32_t>> Sizes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSizes;
  }

 private:
  std::mutex mMutex;
  std::string mDisplay;
  std::vector<unsigned long> mAlgorithm;
  std::vector<std::pair<uint32_t, uint32_t>> mSizes;
};

class CameraFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sRoot = new TestRoot();
    sClips = sRoot->Path("/.board/clips");
    fs::create_directories(sClips);
    const Clip clips[] = {
        {"a.mp4", 0x40},
        {"b.mp4", 0xc0, "1920x1080", true},  // scaled, with a sound track
        {"c.mp4", 0x80},                     // hidden on the card
        {"video_only.mp4", 0x40, "1280x720", false, 4},
    };
    for (const Clip& clip : clips) ASSERT_TRUE(MakeClip(sClips + "/" + clip.name, clip)) << clip.name;
    const std::string command = "ffmpeg -v error -y -f lavfi -i sine=f=440 -t 0.3 -c:a aac '" + sClips +
                                "/audio_only.mp4' </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete sRoot;
    sRoot = nullptr;
  }

  // The card's DSM folder: a, b, hidden c, corrupt d, a folder.
  void SetUp() override {
    const std::string dsm = sRoot->Path(CameraFile::kFolder);
    fs::remove_all(dsm);
    fs::create_directories(dsm + "/e_folder.mp4");
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) fs::copy_file(sClips + "/" + name, dsm + "/" + name);
    sRoot->WriteFile(std::string(CameraFile::kFolder) + "/d.mp4", std::string(5000, '\x17'));
    UniqueHidden(dsm + "/c.mp4");
  }

  static void UniqueHidden(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const bool set = FatAttributes::Set(fd, FatAttributes::kHidden);
    close(fd);
    if (!set) GTEST_SKIP() << "no extended attributes on this file system";
  }

  static TestRoot* sRoot;
  static std::string sClips;
  Seen seen;
  FakeClock clock;
};

TestRoot* CameraFileTest::sRoot = nullptr;
std::string CameraFileTest::sClips;

TEST_F(CameraFileTest, ListsOnlyPlayableRegularFilesInOrder) {
  LogCapture log;
  CameraFile camera(seen.Bind(), clock);
  ASSERT_TRUE(camera.onStart(CameraFile::kFolder));
  const std::string dsm = CameraFile::kFolder;
  EXPECT_EQ(camera.files(), (std::vector<std::string>{dsm + "/a.mp4", dsm + "/b.mp4", dsm + "/d.mp4"}));
  // A file without attributes is not hidden.
  EXPECT_TRUE(log.Contains(dsm + "/a.mp4\n"));
  fs::remove_all(sRoot->Path(CameraFile::kFolder));
  EXPECT_FALSE(camera.onStart(CameraFile::kFolder));
}

TEST_F(CameraFileTest, PlaysTheFilesInTurnSkippingWhatCannotPlay) {
  LogCapture log;
  CameraFile camera(seen.Bind(), clock);
  EXPECT_EQ(camera.Init(1280, 720, 30), 1);
  EXPECT_EQ(camera.StreamOn(), 1);
  EXPECT_EQ(camera.getOper(), CameraFile::idle);
  for (int pass = 0; pass < 10; ++pass) EXPECT_TRUE(camera.Pass());
  camera.onSdcard();
  EXPECT_EQ(camera.getOper(), CameraFile::start);
  camera.onSdcard();  // a second insertion changes nothing
  for (int pass = 0; pass < 400 && seen.Clips().size() < 4; ++pass) {
    camera.Pass();
    clock.Advance(CameraFile::kPass);
  }
  EXPECT_EQ(seen.Clips().substr(0, 4), "abab") << seen.Display();
  // Every frame of a clip is shown once, at 720x480.
  EXPECT_EQ(seen.Display().substr(0, 30), std::string(15, 'a') + std::string(15, 'b'));
  for (const auto& size : seen.Sizes()) ASSERT_EQ(size, (std::pair<uint32_t, uint32_t>(720, 480)));
  // The corrupt file is tried once (listed, refused), then dropped; states
  // are logged when entered, not on every pass.
  EXPECT_EQ(camera.files().size(), 2u);
  EXPECT_LE(log.Count("d.mp4"), 2) << log.Text();
  EXPECT_EQ(log.Count("oper::start"), 1);
  EXPECT_GE(log.Count("oper::open"), 3);
  EXPECT_LE(log.Count("oper::open"), log.Count("oper::close") + 1);
}

TEST_F(CameraFileTest, EveryThirdFrameAndTheFirstOfAFileGoToTheAlgorithm) {
  CameraFile camera(seen.Bind(), clock);
  camera.onSdcard();
  for (int pass = 0; pass < 400 && seen.Clips().size() < 3; ++pass) {
    camera.Pass();
    clock.Advance(CameraFile::kPass);
  }
  const std::vector<unsigned long> numbers = seen.Algorithm();
  ASSERT_GE(numbers.size(), 10u);
  // a: 3 6 9 12 15; b restarts at 1, handed on at once: 1 4 7 10 13.
  EXPECT_EQ(std::vector<unsigned long>(numbers.begin(), numbers.begin() + 10),
            (std::vector<unsigned long>{3, 6, 9, 12, 15, 1, 4, 7, 10, 13}));
}

TEST_F(CameraFileTest, FramesAreDueByTheirTimeStamps) {
  CameraFile camera(seen.Bind(), clock);
  camera.onSdcard();
  // Start, open: the first file is opened at the clock's current time.
  for (int pass = 0; pass < 3 && camera.getOper() != CameraFile::read; ++pass) camera.Pass();
  ASSERT_EQ(camera.getOper(), CameraFile::read);
  // Time stands still: frame 0 (due at 0) and frame 1 (due once frame 0's
  // 0 ms passed), nothing more.
  for (int pass = 0; pass < 20; ++pass) camera.Pass();
  EXPECT_EQ(seen.Display().size(), 2u);
  // Frame 2 once 33 ms (frame 1's stamp) have passed, not before.
  clock.Advance(milliseconds(32));
  for (int pass = 0; pass < 5; ++pass) camera.Pass();
  EXPECT_EQ(seen.Display().size(), 2u);
  clock.Advance(milliseconds(1));
  for (int pass = 0; pass < 5; ++pass) camera.Pass();
  EXPECT_EQ(seen.Display().size(), 3u);
  // Frame 3 at 66 ms; a long wait shows one frame a pass.
  clock.Advance(milliseconds(1000));
  camera.Pass();
  camera.Pass();
  EXPECT_EQ(seen.Display().size(), 5u);
}

TEST_F(CameraFileTest, AnEmptyCardKeepsListingWithoutFloodingTheLog) {
  fs::remove_all(sRoot->Path(CameraFile::kFolder));
  LogCapture log;
  CameraFile camera(seen.Bind(), clock);
  camera.onSdcard();
  for (int pass = 0; pass < 30; ++pass) camera.Pass();
  EXPECT_EQ(camera.getOper(), CameraFile::start);
  EXPECT_EQ(log.Count("oper::start"), 1);
  // A file appears: it plays.
  fs::create_directories(sRoot->Path(CameraFile::kFolder));
  fs::copy_file(sClips + "/a.mp4", sRoot->Path(std::string(CameraFile::kFolder) + "/a.mp4"));
  for (int pass = 0; pass < 10 && seen.Display().empty(); ++pass) camera.Pass();
  EXPECT_EQ(seen.Clips(), "a");
}

TEST_F(CameraFileTest, DeletedWhilePlayingOnItsThread) {
  for (int round = 0; round < 3; ++round) {
    auto camera = std::make_unique<CameraFile>(seen.Bind());
    ASSERT_EQ(camera->Start(0, 0), 0);
    camera->onSdcard();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.Display().size() < static_cast<size_t>(3 + round * 10) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    camera.reset();  // mid-clip: the thread ends before the decoder and ring go
  }
}

// --- Recording decoder and frame ring ---------------------------------------------

TEST_F(CameraFileTest, DecoderTurnsAClipIntoTimedNv12Frames) {
  RecordRBuffer ring(20, RecordDecoder::kPictureSize);
  RecordDecoder decoder;
  ASSERT_TRUE(decoder.Open((sClips + "/b.mp4").c_str()));  // 1920x1080 with sound
  int result = 1;
  int reads = 0;
  while ((result = decoder.Read(&ring)) >= 0 && reads < 1000) ++reads;
  EXPECT_LT(result, 0);
  ASSERT_EQ(ring.Size(), 15);
  for (int frame = 0; frame < 15; ++frame) {
    __vbuffer_type* entry = ring.Get();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->time.tv_sec, 0);
    EXPECT_EQ(entry->time.tv_usec, frame * 1000 / 30) << frame;  // milliseconds
    EXPECT_EQ(entry->size, 1280u * 720 * 3 / 2);
    EXPECT_NEAR(MeanLuma(entry->virt, 1280 * 720), 181, 3);
    EXPECT_NEAR(MeanLuma(entry->virt + 1280 * 720, 1280 * 360), 128, 3);  // grey: neutral chroma
    ring.Pop();
  }
  EXPECT_LT(decoder.Read(&ring), 0);  // stays at the end
}

TEST_F(CameraFileTest, DecoderOpensVideoOnly) {
  LogCapture log;
  RecordDecoder decoder;
  EXPECT_TRUE(decoder.Open((sClips + "/video_only.mp4").c_str()));
  EXPECT_FALSE(decoder.Open((sClips + "/audio_only.mp4").c_str()));
  EXPECT_TRUE(log.Contains("could not find video stream in input file"));
  EXPECT_FALSE(decoder.Open(sRoot->Path(std::string(CameraFile::kFolder) + "/d.mp4").c_str()));
  EXPECT_FALSE(decoder.Open((sClips + "/none.mp4").c_str()));
  RecordRBuffer ring(2, RecordDecoder::kPictureSize);
  EXPECT_LT(decoder.Read(&ring), 0);  // nothing open
}

TEST(RecordRBufferTest, AFullRingDropsAndKeepsItsFrames) {
  TestRoot root;
  RecordRBuffer ring(3, 16);
  EXPECT_EQ(ring.Empty(), 1);
  uint8_t data[16];
  for (uint8_t i = 0; i < 4; ++i) {
    std::memset(data, i, sizeof(data));
    EXPECT_EQ(ring.Put(data, timeval{i, 0}), i < 3) << int(i);
  }
  EXPECT_EQ(ring.Full(), 1);
  EXPECT_EQ(ring.Size(), 3);
  for (uint8_t i = 0; i < 3; ++i) {
    __vbuffer_type* entry = ring.Get();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->time.tv_sec, i);
    EXPECT_EQ(entry->virt[0], i);
    EXPECT_EQ(ring.Empty(), 0);
    ring.Pop();
  }
  EXPECT_EQ(ring.Empty(), 1);
  EXPECT_EQ(ring.Get(), nullptr);
  EXPECT_THROW(RecordRBuffer(0xCCCCCCD, 1), std::length_error);
}

TEST(RecordRBufferTest, ThreeDropsInAWindowAreLogged) {
  TestRoot root;
  for (int drops : {2, 3}) {
    LogCapture log;
    RecordRBuffer ring(1, 8);
    uint8_t data[8] = {};
    ring.Put(data, timeval{});
    for (int i = 0; i < drops; ++i) EXPECT_FALSE(ring.Put(data, timeval{}));
    // Puts that are taken until the window of 31 is over.
    for (int puts = 1 + drops; puts <= 31; ++puts) {
      ring.Pop();
      EXPECT_TRUE(ring.Put(data, timeval{}));
    }
    EXPECT_EQ(log.Contains("record_rbuffer:Put:"), drops == 3) << drops;
    EXPECT_EQ(log.Contains("full:3"), drops == 3) << log.Text();
  }
}

}  // namespace
