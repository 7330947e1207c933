// The snapshot saver, its pictures read back with ffprobe and ffmpeg.
#include "main/kora/display/save_image_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/display/gx_font.h"
#include "main/kora/config/flash_busy_guard.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/picture_probe.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;

constexpr int kW = 1280;
constexpr int kH = 720;
// Rows of the two label lines in a 784 x 441 snapshot (16-pixel font, two
// rows below the baseline): the event at 390, the time at 410.
constexpr int kEventTop = 374;
constexpr int kEventBottom = 393;
constexpr int kTimeTop = 394;
constexpr int kTimeBottom = 413;

class SaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    gx_set_font(root.Path("/kora7/res/font/osd.bdf").c_str());
    SaveImageManager::Destroy();
    saver = SaveImageManager::Instance();
    // The fleet frame: (row + column) mod 256, the capture time in word 0.
    frame.assign(static_cast<size_t>(kW) * kH * 3 / 2, 128);
    for (int r = 0; r < kH; ++r) {
      for (int c = 0; c < kW; ++c) frame[static_cast<size_t>(r) * kW + c] = static_cast<uint8_t>((r + c) % 256);
    }
  }
  void TearDown() override {
    SaveImageManager::Destroy();
    gx_set_font(nullptr);
  }

  // The sample the nearest-neighbour scaling takes for a snapshot pixel.
  static int Expected(const std::vector<uint8_t>& source, int r, int c) {
    const int sr = (441 / 2 + r * kH) / 441;
    const int sc = (784 / 2 + c * kW) / 784;
    return source[static_cast<size_t>(sr) * kW + sc];
  }

  std::string Written(const std::string& devicePath) const { return root.Path(devicePath); }
  bool Leftovers(const std::string& devicePath) const {
    return fs::exists(Written(devicePath)) || fs::exists(Written(devicePath) + "_tmp");
  }

  TestRoot root;
  SaveImageManager* saver = nullptr;
  std::vector<uint8_t> frame;
};

// How many pixels of rows top..bottom (columns 10..300) differ clearly
// between two decoded snapshots.
int Changed(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int top, int bottom) {
  int changed = 0;
  for (int r = top; r <= bottom; ++r) {
    for (int c = 10; c < 300; ++c) {
      const size_t i = static_cast<size_t>(r) * 784 + c;
      changed += std::abs(a[i] - b[i]) > 60;
    }
  }
  return changed;
}

TEST_F(SaverTest, FleetSnapshotIsScaledGreyscaleWithItsLabels) {
  bytecodec::PutLe32(frame.data(), 0);
  saver->SetImagePtr(frame.data());
  saver->saveJPEG("/tmp/plain.jpg", 0);
  const std::optional<PictureInfo> info = ProbePicture(Written("/tmp/plain.jpg"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, 784);
  EXPECT_EQ(info->height, 441);
  EXPECT_EQ(info->pixelFormat, "gray");
  const std::vector<uint8_t> plain = DecodeGray(Written("/tmp/plain.jpg"));
  ASSERT_EQ(plain.size(), 784u * 441u);

  // The samples follow the scaling (JPEG leaves small errors, larger ones
  // only along the ramp's wrap from 255 to 0).
  long close = 0;
  long counted = 0;
  for (int r = 0; r < 441; ++r) {
    for (int c = 0; c < 784; ++c) {
      ++counted;
      close += std::abs(plain[static_cast<size_t>(r) * 784 + c] - Expected(frame, r, c)) <= 6;
    }
  }
  EXPECT_GT(close * 100 / counted, 90) << close << " of " << counted;
  EXPECT_FALSE(fs::exists(Written("/tmp/plain.jpg_tmp")));

  // Events 0, 1 and 12 with the time word 0 or set: a label for event 1
  // only, the time whenever the word is set.
  const uint32_t when = 1718000000;  // 2024-06-10 06:13:20 UTC
  struct Case {
    int event;
    uint32_t time;
    bool label;
    bool clock;
  };
  for (const Case& c : {Case{0, 0, false, false}, Case{1, 0, true, false}, Case{12, 0, false, false},
                        Case{0, when, false, true}, Case{1, when, true, true}, Case{12, when, false, true}}) {
    SCOPED_TRACE("event " + std::to_string(c.event) + " time " + std::to_string(c.time));
    bytecodec::PutLe32(frame.data(), c.time);
    saver->saveJPEG("/tmp/label.jpg", c.event);
    const std::vector<uint8_t> labelled = DecodeGray(Written("/tmp/label.jpg"));
    ASSERT_EQ(labelled.size(), plain.size());
    EXPECT_EQ(Changed(labelled, plain, kEventTop, kEventBottom) > 50, c.label);
    EXPECT_EQ(Changed(labelled, plain, kTimeTop, kTimeBottom) > 50, c.clock);
    // Nothing else moves (the label rows aside, the pictures agree).
    EXPECT_EQ(Changed(labelled, plain, 0, 360), 0);
  }
}

TEST_F(SaverTest, CalibrationPictureIsSavedUnscaledOnlyWithTheFlag) {
  std::vector<uint8_t> picture(720 * 480 * 3 / 2);
  for (int r = 0; r < 480; ++r) {
    for (int c = 0; c < 720; ++c) picture[static_cast<size_t>(r) * 720 + c] = static_cast<uint8_t>(c / 4 + r / 8);
  }
  bytecodec::PutLe32(picture.data(), 1718000000);  // never a time stamp here
  saver->SetCalibImagePtr(picture.data());
  saver->SetAlgImagePtr(frame.data());

  saver->saveCalibJPEG("/tmp/res/web/camera_image.jpg");
  saver->saveAlgJPEG("/tmp/alg.jpg");
  EXPECT_FALSE(Leftovers("/tmp/res/web/camera_image.jpg"));
  EXPECT_FALSE(Leftovers("/tmp/alg.jpg"));

  saver->SetSaveFlag(true);
  {
    FlashBusyGuard flash;  // the flash is busy: still nothing
    saver->saveCalibJPEG("/tmp/res/web/camera_image.jpg");
    EXPECT_FALSE(Leftovers("/tmp/res/web/camera_image.jpg"));
  }
  saver->saveCalibJPEG("/tmp/res/web/camera_image.jpg");
  saver->saveAlgJPEG("/tmp/alg.jpg");
  const std::optional<PictureInfo> info = ProbePicture(Written("/tmp/res/web/camera_image.jpg"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, 720);
  EXPECT_EQ(info->height, 480);
  EXPECT_EQ(info->pixelFormat, "gray");
  const std::vector<uint8_t> decoded = DecodeGray(Written("/tmp/res/web/camera_image.jpg"));
  ASSERT_EQ(decoded.size(), 720u * 480u);
  int far = 0;
  for (int r = 8; r < 480; ++r) {  // below the time-stamp bytes of row 0
    for (int c = 0; c < 720; ++c) far += std::abs(decoded[static_cast<size_t>(r) * 720 + c] - picture[r * 720 + c]) > 8;
  }
  EXPECT_EQ(far, 0);
  const std::optional<PictureInfo> alg = ProbePicture(Written("/tmp/alg.jpg"));
  ASSERT_TRUE(alg.has_value());
  EXPECT_EQ(alg->width, 784);
  EXPECT_EQ(alg->height, 441);
}

TEST_F(SaverTest, QualityFollowsTheCameraIdentifier) {
  ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
  SharedData* board = Singleton<SharedManager>::Instance()->GetMemory();
  saver->SetImagePtr(frame.data());
  std::vector<uintmax_t> sizes;
  for (int id : {1, 0, 2}) {
    board->CameraID = id;
    const std::string path = "/tmp/q" + std::to_string(id) + ".jpg";
    saver->saveJPEG(path, 0);
    sizes.push_back(fs::file_size(Written(path)));
  }
  // Quality 10 < 30 < 40.
  EXPECT_LT(sizes[0], sizes[1]);
  EXPECT_LT(sizes[1], sizes[2]);
  Singleton<SharedManager>::Destroy();
}

TEST_F(SaverTest, NoFrameWritesNothing) {
  LogCapture log;
  saver->SetSaveFlag(true);
  saver->saveJPEG("/tmp/none.jpg", 1);
  saver->saveAlgJPEG("/tmp/none.jpg");
  saver->saveCalibJPEG("/tmp/none.jpg");
  EXPECT_FALSE(Leftovers("/tmp/none.jpg"));
  EXPECT_EQ(log.Count("no frame to save"), 3);
}

TEST_F(SaverTest, UnwritableFolderWritesNothing) {
  LogCapture log;
  saver->SetImagePtr(frame.data());
  saver->saveJPEG("/mnt/sdcard/missing/snap.jpg", 1);
  EXPECT_FALSE(Leftovers("/mnt/sdcard/missing/snap.jpg"));
  EXPECT_TRUE(log.Contains("Cannot open file for writing"));
}

// A card that fills up during the write: the process goes on, and neither
// the picture nor its temporary file stays.
TEST_F(SaverTest, WriteErrorLeavesNoFileAndTheProcessAlive) {
  saver->SetImagePtr(frame.data());
  ChildProcess child;
  ASSERT_TRUE(child.Start([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    LogCapture log;
    saver->saveJPEG("/mnt/sdcard/full.jpg", 1);
    EXPECT_TRUE(log.Contains("write failed"));
  }));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(Leftovers("/mnt/sdcard/full.jpg"));
}

}  // namespace
