// FFmpeg's log lines on the console: each thread's pieces held until the
// line's newline and written whole, whatever other threads print between
// two pieces; FFmpeg's level still decides what is shown.
#include "main/kora/record/libav_console.h"

#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "tests/support/stdout_capture.h"

namespace {

class LibavConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LibavConsole::Install();
    mLevel = av_log_get_level();
    av_log_set_level(AV_LOG_INFO);
  }
  void TearDown() override { av_log_set_level(mLevel); }

 private:
  int mLevel = AV_LOG_INFO;
};

// av_dump_format writes "  Stream #0:0" and ": Video: ..." in two calls; a
// recorder thread's line and another thread's FFmpeg line come between.
TEST_F(LibavConsoleTest, ALineBuiltInPiecesComesWholeAfterWhatOtherThreadsPrintedMeanwhile) {
  StdoutCapture console(STDERR_FILENO);
  std::promise<void> firstPieceLogged;
  std::promise<void> othersPrinted;
  std::thread dumping([&] {
    av_log(nullptr, AV_LOG_INFO, "  Stream #%d:%d", 0, 0);
    firstPieceLogged.set_value();
    othersPrinted.get_future().wait();
    av_log(nullptr, AV_LOG_INFO, ": Video: %s\n", "h264 (Main)");
  });
  firstPieceLogged.get_future().wait();
  const std::string recorderLine = "[DRVRecordTh] DrvFile Open /mnt/sdcard/DRV/data_00000.drv\n";
  ASSERT_EQ(write(STDERR_FILENO, recorderLine.data(), recorderLine.size()),
            static_cast<ssize_t>(recorderLine.size()));
  av_log(nullptr, AV_LOG_INFO, "Output #0, mp4");
  av_log(nullptr, AV_LOG_INFO, ", to '%s':\n", "a.mp4");
  othersPrinted.set_value();
  dumping.join();

  EXPECT_EQ(console.Text(), recorderLine + "Output #0, mp4, to 'a.mp4':\n" + "  Stream #0:0: Video: h264 (Main)\n");
}

TEST_F(LibavConsoleTest, FfmpegsLevelDecidesWhatIsShown) {
  StdoutCapture console(STDERR_FILENO);
  av_log_set_level(AV_LOG_ERROR);
  av_log(nullptr, AV_LOG_INFO, "a stream described\n");
  av_log(nullptr, AV_LOG_ERROR, "a write failed\n");
  av_log_set_level(AV_LOG_INFO);
  av_log(nullptr, AV_LOG_DEBUG, "a debug detail\n");
  av_log(nullptr, AV_LOG_INFO, "a stream described\n");

  EXPECT_EQ(console.Text(), "a write failed\na stream described\n");
}

// A line that never ends is not held for ever.
TEST_F(LibavConsoleTest, ALineWithoutItsNewlineIsWrittenOnceItReachesTheLongestLine) {
  StdoutCapture console(STDERR_FILENO);
  const std::string piece(1000, 'x');
  size_t logged = 0;
  while (logged + piece.size() < LibavConsole::kLongestLine) {
    av_log(nullptr, AV_LOG_INFO, "%s", piece.c_str());
    logged += piece.size();
  }
  EXPECT_EQ(console.Text().size(), 0u);
  av_log(nullptr, AV_LOG_INFO, "%s", piece.c_str());
  const std::string shown = console.Text();
  EXPECT_EQ(shown.size(), logged + piece.size());
  EXPECT_EQ(shown.find_first_not_of('x'), std::string::npos);
}

}  // namespace
