/*
 * Checks DeviceDebug::Print. It writes a line to stdout wrapped in a colour escape, with the
 * thread's name in brackets, and ends with a reset. It returns the console length and hands only
 * the formatted message to the sink that LogCapture attaches. The cases cover the one-colour and
 * the bold/foreground/background escape forms, text holding percent signs, messages longer than a
 * line, and printing after the sink is gone. They also cover the head, frame and closing lines
 * that Backtrace logs.
 */
#include "main/kora/base/device_debug.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/named_thread.h"
#include "tests/support/stdout_capture.h"

namespace {

TEST(DeviceDebugTest, WhiteLineCarriesColourThreadNameAndReset) {
  StdoutCapture console;
  LogCapture ring;
  int length = 0;
  // Runs on a thread named NotifyMTh so that the name appears in the console line.
  OnNamedThread("NotifyMTh", [&] { length = DeviceDebug::Print(DeviceDebug::White, "abc%s\n", ""); });
  const std::string expected = "\x1b[37m[NotifyMTh] abc\n\x1b[0m";
  EXPECT_EQ(console.Text(), expected);
  // The returned length counts the escape bytes as well as the message text.
  EXPECT_EQ(length, static_cast<int>(expected.size()));
  ASSERT_EQ(ring.Messages().size(), 1u);
  // The sink receives the message alone, without colour codes or thread name.
  EXPECT_EQ(ring.Messages()[0], "abc\n");
}

TEST(DeviceDebugTest, ColourCodes) {
  struct Case {
    int bold;  // -1: the one-colour form
    int foreground;
    int background;
    const char* prefix;
  };
  // Only the prefix of each line is compared. Default and -1 both give 39, and in the last row
  // bold 5 is written as 1, foreground 8 as 39 and background 3 as 43.
  const Case cases[] = {
      {-1, DeviceDebug::Default, 0, "\x1b[39m["},
      {-1, -1, 0, "\x1b[39m["},
      {-1, DeviceDebug::Red, 0, "\x1b[31m["},
      {-1, DeviceDebug::Black, 0, "\x1b[30m["},
      {DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default, "\x1b[1;31;49m["},
      {DeviceDebug::NonBold, DeviceDebug::Blue, DeviceDebug::Default, "\x1b[22;34;49m["},
      {5, 8, 3, "\x1b[1;39;43m["},
  };
  for (const Case& c : cases) {
    StdoutCapture console;
    if (c.bold < 0) {
      DeviceDebug::Print(c.foreground, "x%s\n", "");
    } else {
      DeviceDebug::Print(c.bold, c.foreground, c.background, "x%s\n", "");
    }
    EXPECT_EQ(console.Text().rfind(c.prefix, 0), 0u) << console.Text();
  }
}

TEST(DeviceDebugTest, PercentSignsAreNotFormattedTwice) {
  StdoutCapture console;
  LogCapture ring;
  // The argument itself holds %s and %n. The text formatted once must be passed on as data, so
  // both appear literally instead of being expanded a second time.
  DeviceDebug::Print(DeviceDebug::White, "100%% %s%s\n", "%s %n", "");
  EXPECT_NE(console.Text().find("] 100% %s %n\n"), std::string::npos);
  ASSERT_EQ(ring.Messages().size(), 1u);
  EXPECT_EQ(ring.Messages()[0], "100% %s %n\n");
}

TEST(DeviceDebugTest, ErrorLineConvention) {
  LogCapture ring;
  StdoutCapture console;
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default, "[ERR][%s:%d] flash read fail%s\n",
                     "mtd_ctrl.cxx", 42, "");
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default, "%s:%s:%d: error: SDL_Init() error%s\n",
                     "dsm_td1.cxx", "Dsm", 7, "");
  // Both error-line shapes reach the sink exactly as formatted, without colour.
  ASSERT_EQ(ring.Messages().size(), 2u);
  EXPECT_EQ(ring.Messages()[0], "[ERR][mtd_ctrl.cxx:42] flash read fail\n");
  EXPECT_EQ(ring.Messages()[1], "dsm_td1.cxx:Dsm:7: error: SDL_Init() error\n");
}

TEST(DeviceDebugTest, LongMessageIsCutWithinTheLine) {
  StdoutCapture console;
  LogCapture ring;
  const std::string big(5000, 'z');
  const int length = DeviceDebug::Print(DeviceDebug::White, "%s%s\n", big.c_str(), "");
  // A 5000-character message is cut so that the whole console line, escapes included, fits
  // kLineSize less its terminator, and the closing reset survives the cut.
  EXPECT_LE(length, static_cast<int>(DeviceDebug::kLineSize) - 1);
  const std::string text = console.Text();
  EXPECT_EQ(text.size(), static_cast<size_t>(length));
  EXPECT_EQ(text.substr(text.size() - 4), "\x1b[0m");
  ASSERT_EQ(ring.Messages().size(), 1u);
  // The sink still receives most of the message, more than 1900 characters of it.
  EXPECT_GT(ring.Messages()[0].size(), 1900u);
}

TEST(DeviceDebugTest, DetachedSinkReceivesNothing) {
  StdoutCapture console;
  auto ring = std::make_unique<LogCapture>();
  DeviceDebug::Print(DeviceDebug::White, "one%s\n", "");
  // Destroying the capture detaches it; the next Print must still reach the console without
  // touching the destroyed sink.
  ring.reset();
  DeviceDebug::Print(DeviceDebug::White, "two%s\n", "");  // console only
  EXPECT_NE(console.Text().find("two"), std::string::npos);
}

TEST(DeviceDebugTest, BacktraceLogsFramesBetweenHeadAndClosingLine) {
  StdoutCapture console;
  LogCapture ring;
  DeviceDebug::Backtrace("SIGTERM");
  const auto messages = ring.Messages();
  // At least a head line, one frame line and the closing rule.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().rfind("device_debug.cxx:Backtrace:", 0), 0u);
  EXPECT_NE(messages.front().find(": error: === SIGTERM ==="), std::string::npos);
  EXPECT_NE(messages.back().find(": error: ========================================="), std::string::npos);
  // Frame lines carry a hex address and a " <" marker.
  EXPECT_NE(messages[1].find(" <"), std::string::npos);
  EXPECT_NE(messages[1].find("0x"), std::string::npos);
}

}  // namespace
