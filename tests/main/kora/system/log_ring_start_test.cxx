// kora7 started on a board root keeps its log lines in the ring of the
// root's log partition (read back by the independent Python reader).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/support/log_ring_texts.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_bound.h"

namespace {

std::string FrameText(const TestRoot& root, int slot) {
  const std::string command = TestPaths::Source("tests/main/kora/system/log_ring_image.py") + " frame '" +
                              root.Path("/dev/nandg3") + "' " + std::to_string(124 + slot * 266);
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[1024];
  size_t n;
  while (pipe != nullptr && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  if (pipe != nullptr) pclose(pipe);
  // "number length crc_ok hex": decode the text.
  const size_t hexAt = out.rfind(' ');
  std::string text;
  for (size_t i = hexAt + 1; i + 1 < out.size(); i += 2) {
    text.push_back(static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16)));
  }
  return std::to_string(std::stoul(out)) + " " + text;
}

TEST(LogRingStartTest, DeviceLogsIntoTheRingFromStartUp) {
  TestRoot root;
  BoardProcess device(root);
  ASSERT_TRUE(device.StartDevice());
  ASSERT_TRUE(device.WaitForOutput("SERIAL NUMBER")) << device.Output();
  device.Kill();

  // An erased partition: the reset lines come first, then the start-up.
  EXPECT_NE(FrameText(root, 0).find("1 ["), std::string::npos);
  EXPECT_NE(FrameText(root, 0).find("LOG INDEX CRC ERROR["), std::string::npos);
  EXPECT_NE(FrameText(root, 1).find("log index crc error..."), std::string::npos);
  bool banner = false;
  for (int slot = 2; slot < 12 && !banner; ++slot) banner = FrameText(root, slot).find("KORA START") != std::string::npos;
  EXPECT_TRUE(banner);
}

size_t Containing(const std::vector<std::string>& texts, const std::string& part) {
  size_t count = 0;
  for (const std::string& text : texts) count += text.find(part) != std::string::npos ? 1 : 0;
  return count;
}

// A run killed (kill -9) never saves the ring's index: the next start keeps
// its frames and writes after them (it overwrote them before).
TEST(LogRingStartTest, AKilledRunsLinesSurviveTheNextStart) {
  TestRoot root;
  {
    BoardProcess device(root);
    ASSERT_TRUE(device.StartDevice());
    ASSERT_TRUE(device.WaitForOutput("KORA VERSION", WaitBound())) << device.Output();
    device.Kill();
  }
  const std::vector<std::string> crashed = LogRingTexts(root);
  ASSERT_EQ(Containing(crashed, "KORA START"), 1u);
  {
    BoardProcess device(root);
    ASSERT_TRUE(device.StartDevice());
    ASSERT_TRUE(device.WaitForOutput("KORA VERSION", WaitBound())) << device.Output();
    EXPECT_NE(device.Output().find("frames of a run that ended without saving the index kept"), std::string::npos);
    device.Kill();
  }
  const std::vector<std::string> both = LogRingTexts(root);
  EXPECT_EQ(Containing(both, "KORA START"), 2u);
  // The killed run's frames, unchanged, come first.
  ASSERT_GT(both.size(), crashed.size());
  for (size_t i = 0; i < crashed.size(); ++i) EXPECT_EQ(both[i], crashed[i]) << i;
}

}  // namespace
