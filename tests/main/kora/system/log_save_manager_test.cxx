// The log ring over NAND partition 3 of a board root (an 8 MiB file of
// erased flash). The partition is read and prepared by an independent
// Python reader/writer of the documented layout (CRCs by binascii.crc_hqx).
#include "main/kora/system/log_save_manager.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/device_debug.h"
#include "main/kora/system/log_ring_layout.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/named_thread.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

namespace {

using std::chrono::milliseconds;
using Layout = LogRingLayout;

constexpr uint32_t kStart = Layout::kRingStart;
constexpr uint32_t kFrame = Layout::kFrameSize;
constexpr uint32_t kLastSlot = kStart + (Layout::kSlots - 1) * kFrame;

uint32_t Slot(uint32_t k) { return kStart + k * kFrame; }

struct StoredFrame {
  uint32_t number = 0;
  uint32_t length = 0;
  bool crcOk = false;
  std::string text;
};

struct StoredIndex {
  uint32_t spos = 0;
  uint32_t epos = 0;
  uint32_t last = 0;
  bool crcOk = false;
};

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  std::string Part() const { return root.Path("/dev/nandg3"); }

  // The Python reader/writer on this root's partition.
  std::string Image(const std::string& args) const {
    const std::string command =
        TestPaths::Source("tests/main/kora/system/log_ring_image.py") + " " + args.substr(0, args.find(' ')) + " '" +
        Part() + "'" + (args.find(' ') == std::string::npos ? "" : args.substr(args.find(' ')));
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  StoredFrame FrameAt(uint32_t offset) const {
    std::istringstream in(Image("frame " + std::to_string(offset)));
    StoredFrame frame;
    int ok = 0;
    std::string hex;
    in >> frame.number >> frame.length >> ok >> hex;
    frame.crcOk = ok != 0;
    frame.text = FromHex(hex);
    return frame;
  }

  StoredIndex Stored() const {
    std::istringstream in(Image("index"));
    StoredIndex index;
    int ok = 0;
    in >> index.spos >> index.epos >> index.last >> ok;
    index.crcOk = ok != 0;
    return index;
  }

  std::unique_ptr<LogSaveManager> Start() {
    auto ring = std::make_unique<LogSaveManager>();
    ring->SetClock(clock);
    ring->Init();
    return ring;
  }

  std::string Extract(LogSaveManager& ring) {
    EXPECT_TRUE(ring.ExtractFile("/tmp/log.txt"));
    return root.ReadFile("/tmp/log.txt");
  }

  TestRoot root;
  FakeClock clock;
};

TEST_F(LogRingTest, ErasedPartitionStartsAnEmptyRingWithTheResetLines) {
  LogCapture log;
  auto ring = Start();
  // The reset index was written at once.
  const StoredIndex reset = Stored();
  EXPECT_TRUE(reset.crcOk);
  EXPECT_EQ(reset.spos, kStart);
  EXPECT_EQ(reset.epos, kStart);
  EXPECT_EQ(reset.last, 0u);

  const StoredFrame first = FrameAt(Slot(0));
  EXPECT_EQ(first.number, 1u);
  EXPECT_TRUE(first.crcOk);
  EXPECT_EQ(first.length, first.text.size());
  EXPECT_NE(first.text.find("] LOG INDEX CRC ERROR["), std::string::npos) << first.text;
  EXPECT_NE(first.text.find("spos : -1 / epos : -1 / last_index -1\n"), std::string::npos) << first.text;
  const StoredFrame second = FrameAt(Slot(1));
  EXPECT_EQ(second.number, 2u);
  EXPECT_TRUE(second.crcOk);
  EXPECT_EQ(second.text.substr(second.text.size() - 23), "log index crc error...\n");
  // The second line goes to the ring only, not through the log call.
  EXPECT_TRUE(log.Contains("LOG INDEX CRC ERROR"));
  EXPECT_FALSE(log.Contains("log index crc error"));

  EXPECT_TRUE(ring->Close());
  const StoredIndex saved = Stored();
  EXPECT_TRUE(saved.crcOk);
  EXPECT_EQ(saved.spos, kStart);
  EXPECT_EQ(saved.epos, Slot(2));
  EXPECT_EQ(saved.last, 2u);
  // The index line of the close itself no longer reaches the ring.
  EXPECT_TRUE(log.Contains("LOGSAVE CRC"));
  EXPECT_EQ(FrameAt(Slot(2)).number, 0xFFFFFFFFu);
}

TEST_F(LogRingTest, TheLogCallFeedsTheRingVerbatimWithStampAndThreadName) {
  Image("set-index 124 124 0");
  auto ring = Start();
  StdoutCapture console;
  OnNamedThread("LogWriter", [] { DeviceDebug::Print(DeviceDebug::White, "100%% %%s %%n%s\n", ""); });
  const StoredFrame frame = FrameAt(Slot(0));
  EXPECT_EQ(frame.number, 1u);
  EXPECT_EQ(frame.text, "[2026-01-01 00:00:00] [LogWriter] 100% %s %n\n");
}

TEST_F(LogRingTest, LongLinesAreCutAt254Characters) {
  Image("set-index 124 124 0");
  auto ring = Start();
  const std::string message(300, 'x');
  EXPECT_TRUE(ring->WriteLog("%s", message.c_str()));
  ring->WriteMessage(message.c_str());
  for (uint32_t k : {0u, 1u}) {
    const StoredFrame frame = FrameAt(Slot(k));
    EXPECT_TRUE(frame.crcOk);
    EXPECT_EQ(frame.length, 254u);
    ASSERT_EQ(frame.text.size(), 254u);
    EXPECT_EQ(frame.text.back(), 'x');
  }
}

// A full ring whose next slot is the second-to-last or the last one: the
// end position wraps to the first slot, the start always stays a whole
// slot one ahead, and the extract lists every frame in order.
TEST_F(LogRingTest, FullRingWrapsAtTheEndAndExtractsInOrder) {
  for (const uint32_t epos : {kLastSlot - kFrame, kLastSlot}) {
    SCOPED_TRACE(epos);
    const uint32_t first = 1000;
    Image("fill " + std::to_string((epos - kStart) / kFrame) + " " + std::to_string(first));
    auto ring = Start();
    const LogIndex loaded = ring->GetIndex();
    ASSERT_EQ(loaded.epos, epos);
    ASSERT_EQ(loaded.spos, Layout::Next(epos));
    uint32_t expected = epos;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(ring->WriteLog("write %d", i));
      expected = expected == kLastSlot ? kStart : expected + kFrame;
      const LogIndex index = ring->GetIndex();
      EXPECT_EQ(index.epos, expected);
      EXPECT_TRUE(Layout::IsSlot(index.spos)) << index.spos;
      EXPECT_EQ(index.spos, Layout::Next(index.epos));
    }
    const std::vector<std::string> lines = Lines(Extract(*ring));
    const uint32_t slots = Layout::kSlots;
    // The extract's own line ends in two line feeds of its own.
    ASSERT_EQ(lines.size(), slots + 2);
    EXPECT_EQ(lines.front(), "frame 1003");
    for (uint32_t k = 0; k + 4 < slots; ++k) {
      if (lines[k] != "frame " + std::to_string(first + 3 + k)) {
        ADD_FAILURE() << "line " << k << ": " << lines[k];
        break;
      }
    }
    for (int i = 0; i < 3; ++i) EXPECT_NE(lines[slots - 4 + i].find("] write " + std::to_string(i)), std::string::npos);
    EXPECT_NE(lines[slots - 1].find("lframe.index 1003 logidx_.last_index " + std::to_string(first + slots + 1)),
              std::string::npos)
        << lines[slots - 1];
    for (const std::string& line : lines) ASSERT_EQ(line.find("[CEF"), std::string::npos) << line;
    ring->Close();
  }
}

TEST_F(LogRingTest, ExtractListsFramesThenItsOwnLine) {
  Image("set-index 124 124 0");
  auto ring = Start();
  for (int i = 1; i <= 5; ++i) ring->WriteLog("line %d", i);
  std::string expected;
  char thread[32] = {};
  pthread_getname_np(pthread_self(), thread, sizeof(thread));
  for (int i = 1; i <= 5; ++i) expected += "[2026-01-01 00:00:00] [" + std::string(thread) + "] line " + std::to_string(i) + "\n";
  expected += "[2026-01-01 00:00:00] [" + std::string(thread) + "] lframe.index 1 logidx_.last_index 5\n\n\n";
  EXPECT_EQ(Extract(*ring), expected);
}

TEST_F(LogRingTest, ExtractRightAfterAResetCreatesAnEmptyFile) {
  Image("set-index 124 124 0");
  auto ring = Start();
  // The erased frame at the start reads as number 0xFFFFFFFF.
  EXPECT_EQ(Extract(*ring), "");
  EXPECT_TRUE(root.Exists("/tmp/log.txt"));
}

// A stale or damaged number at the start must not lap the ring thousands of
// times, and a frame without terminator is bounded to its text field.
TEST_F(LogRingTest, DamagedStartFrameReadsAtMostOneRing) {
  Image("set-index 124 1454 1000000");
  Image("set-frame 124 0 abc --no-nul");
  Image("set-frame 390 5 xyz --no-nul --bad-crc");
  auto ring = Start();
  ASSERT_EQ(ring->GetIndex().last_index, 1000000u);
  const std::vector<std::string> lines = Lines(Extract(*ring));
  // One lap: every slot once (the extract's own line adds two empty lines).
  ASSERT_EQ(lines.size(), Layout::kSlots + 2);
  std::string abc;
  while (abc.size() < 256) abc += "abc";
  EXPECT_EQ(lines[0], abc.substr(0, 256));
  std::string xyz;
  while (xyz.size() < 256) xyz += "xyz";
  EXPECT_EQ(lines[1], "[CEF : " + xyz.substr(0, 256) + "]");
  // Erased frames: bad CRC, 256 bytes of 0xFF.
  EXPECT_EQ(lines[2], "[CEF : " + std::string(256, '\xff') + "]");
}

TEST_F(LogRingTest, IndexWithGoodCrcButOutsideTheRingIsReset) {
  struct Case {
    uint32_t spos;
    uint32_t epos;
    bool kept;
  };
  const Case cases[] = {
      {kStart, Slot(5), true},
      {0, Slot(5), false},                          // over the driving-data index
      {kStart, 78, false},
      {kStart, Slot(5) + 1, false},                 // off the grid
      {Slot(3) + 2, Slot(5), false},
      {kStart, kLastSlot + kFrame, false},          // past the last slot
      {0x700000, Slot(5), false},
      {0xFFFFFFFF, Slot(5), false},
      {kLastSlot + kFrame, Slot(5), true},          // left by the old end rule: the first slot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.spos) + " " + std::to_string(c.epos));
    // The driving-data recorder's bytes in front of the index.
    std::string head(78, '\0');
    for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>(i * 7 + 1);
    {
      std::fstream f(Part(), std::ios::in | std::ios::out | std::ios::binary);
      f.write(head.data(), static_cast<std::streamsize>(head.size()));
      // The slots the earlier cases wrote erased again: a frame left after
      // the saved end would be adopted.
      const std::string erased(Slot(6) - kStart, '\xff');
      f.seekp(kStart);
      f.write(erased.data(), static_cast<std::streamsize>(erased.size()));
    }
    Image("set-index " + std::to_string(c.spos) + " " + std::to_string(c.epos) + " 9");
    LogCapture log;
    auto ring = Start();
    const LogIndex index = ring->GetIndex();
    if (c.kept) {
      EXPECT_FALSE(log.Contains("LOG INDEX CRC ERROR"));
      EXPECT_EQ(index.spos, kStart);
      EXPECT_EQ(index.epos, c.epos);
      EXPECT_EQ(index.last_index, 9u);
      ring->WriteLog("after");
      EXPECT_EQ(FrameAt(c.epos).number, 10u);
    } else {
      EXPECT_TRUE(log.Contains("LOG INDEX CRC ERROR"));
      EXPECT_EQ(index.spos, kStart);
      EXPECT_EQ(index.epos, Slot(2));
      EXPECT_EQ(index.last_index, 2u);
      EXPECT_EQ(FrameAt(kStart).number, 1u);
    }
    ring.reset();
    std::ifstream f(Part(), std::ios::binary);
    std::string after(78, '\0');
    f.read(&after[0], 78);
    EXPECT_EQ(after, head);
  }
}

TEST_F(LogRingTest, LockHeldElsewhereDropsTheLineWithAConsoleNotice) {
  Image("set-index 124 124 0");
  auto ring = Start();
  const LogIndex before = ring->GetIndex();
  std::atomic<bool> held{false};
  std::thread holder([&] {
    std::lock_guard<LogSaveManager::Mutex> lock(ring->GetMutex());
    held = true;
    std::this_thread::sleep_for(milliseconds(400));
  });
  while (!held) std::this_thread::yield();
  StdoutCapture console;
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ring->WriteLog("dropped %d", 1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
  holder.join();
  EXPECT_NE(console.Text().find("lock fail:LogSaveManager\n"), std::string::npos) << console.Text();
  EXPECT_FALSE(log.Contains("lock fail"));
  EXPECT_EQ(ring->GetIndex().last_index, before.last_index);
  EXPECT_EQ(FrameAt(Slot(0)).number, 0xFFFFFFFFu);
}

TEST_F(LogRingTest, DeviceThatCannotBeOpenedFailsTheWrites) {
  Image("set-index 124 124 0");
  auto ring = Start();
  ASSERT_EQ(unlink(Part().c_str()), 0);
  ASSERT_EQ(mkdir(Part().c_str(), 0700), 0);
  EXPECT_FALSE(ring->WriteLog("lost"));
  // The number is used up all the same.
  EXPECT_EQ(ring->GetIndex().last_index, 1u);
  EXPECT_EQ(ring->GetIndex().epos, kStart);
  EXPECT_FALSE(ring->SetIdxInfo());
  rmdir(Part().c_str());
}

TEST_F(LogRingTest, WithoutPartitionTheRingIsOffAndTheFallbackIsUsed) {
  ASSERT_EQ(rename(Part().c_str(), root.Path("/dev/nandf3").c_str()), 0);
  {
    auto ring = Start();
    EXPECT_EQ(ring->GetDevice(), root.Path("/dev/nandf3"));
    EXPECT_TRUE(ring->WriteLog("on the fallback"));
  }
  ASSERT_EQ(unlink(root.Path("/dev/nandf3").c_str()), 0);
  auto ring = Start();
  EXPECT_EQ(ring->GetDevice(), "");
  EXPECT_FALSE(ring->WriteLog("nowhere"));
  EXPECT_FALSE(ring->GetIdxInfo());
  EXPECT_FALSE(ring->SetIdxInfo());
  EXPECT_TRUE(ring->ExtractFile("/tmp/log.txt"));
  EXPECT_FALSE(root.Exists("/tmp/log.txt"));
}

// After a stop without Close (power loss, kill -9) the index on flash is the
// last clean shut-down's: the next start adopts the frames written since
// and goes on after them.
TEST_F(LogRingTest, RestartWithoutCloseKeepsTheUnsavedRunsFrames) {
  Image("set-index 124 124 0");
  {
    auto ring = Start();
    for (int i = 0; i < 3; ++i) ring->WriteLog("clean %d", i);
    EXPECT_TRUE(ring->Close());
  }
  const auto status = RunInChild(
      [this] {
        LogSaveManager* ring = new LogSaveManager();  // never closed: the process just ends
        ring->SetClock(clock);
        ring->Init();
        ring->WriteLog("lost 1");
        ring->WriteLog("lost 2");
      },
      std::chrono::seconds(20));
  ASSERT_EQ(status, 0);
  EXPECT_EQ(FrameAt(Slot(4)).number, 5u);

  LogCapture log;
  auto ring = Start();
  // The two frames kept, then the line that says so.
  EXPECT_EQ(ring->GetIndex().last_index, 6u);
  EXPECT_EQ(ring->GetIndex().epos, Slot(6));
  EXPECT_TRUE(log.Contains("log ring: 2 frames of a run that ended without saving the index kept"));
  EXPECT_NE(FrameAt(Slot(5)).text.find("log ring: 2 frames"), std::string::npos);
  ring->WriteLog("after restart");
  const StoredFrame frame = FrameAt(Slot(6));
  EXPECT_EQ(frame.number, 7u);
  EXPECT_NE(frame.text.find("after restart"), std::string::npos);
  const std::string text = Extract(*ring);
  const size_t lost = text.find("lost 2");
  ASSERT_NE(lost, std::string::npos) << text;
  EXPECT_LT(text.find("clean 2"), lost);
  EXPECT_LT(lost, text.find("after restart"));
}

// The walk over unsaved frames stops at the first that is not the next in
// sequence or not whole; a ring left full goes on over its oldest frame.
TEST_F(LogRingTest, OnlyWholeFramesInSequenceAreAdopted) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // "set-frame" arguments after the partition
    uint32_t spos, epos, last;        // the stored index
    // The index after the start: the adopted frames and, when there were
    // any, the line that tells it.
    uint32_t startedLast, startedEpos, startedSpos;
  };
  const Case cases[] = {
      {"erased flash after the end", {}, Slot(0), Slot(2), 2, 2, Slot(2), Slot(0)},
      {"an older lap's frame", {std::to_string(Slot(2)) + " 1 old"}, Slot(0), Slot(2), 2, 2, Slot(2), Slot(0)},
      {"a damaged frame ends the walk",
       {std::to_string(Slot(2)) + " 3 kept", std::to_string(Slot(3)) + " 4 damaged --bad-crc",
        std::to_string(Slot(4)) + " 5 after"},
       Slot(0), Slot(2), 2, 4, Slot(4), Slot(0)},
      {"a gap in the numbers", {std::to_string(Slot(2)) + " 3 kept", std::to_string(Slot(3)) + " 5 gap"},
       Slot(0), Slot(2), 2, 4, Slot(4), Slot(0)},
      {"across the end of a full ring",
       {std::to_string(kLastSlot) + " 9 last slot", std::to_string(Slot(0)) + " 10 first slot"}, Slot(1), kLastSlot,
       8, 11, Slot(2), Slot(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image("set-index " + std::to_string(c.spos) + " " + std::to_string(c.epos) + " " + std::to_string(c.last));
    for (const std::string& frame : c.frames) Image("set-frame " + frame);
    auto ring = Start();
    const LogIndex index = ring->GetIndex();
    EXPECT_EQ(index.last_index, c.startedLast);
    EXPECT_EQ(index.epos, c.startedEpos);
    EXPECT_EQ(index.spos, c.startedSpos);
    ring->Close();
    // Erased again for the next case.
    std::FILE* erase = std::fopen(Part().c_str(), "r+b");
    ASSERT_NE(erase, nullptr);
    const std::vector<char> erased(Slot(5) - Slot(0), '\xff');
    std::fseek(erase, static_cast<long>(Slot(0)), SEEK_SET);
    std::fwrite(erased.data(), 1, erased.size(), erase);
    std::fseek(erase, static_cast<long>(kLastSlot), SEEK_SET);
    std::fwrite(erased.data(), 1, kFrame, erase);
    std::fclose(erase);
  }
}

// Shut-down closes while threads that were only told to stop still log: the
// saved index must be whole, and nothing is appended after it.
TEST_F(LogRingTest, CloseWhileEightThreadsLogSavesAGoodIndex) {
  Image("set-index 124 124 0");
  auto ring = Start();
  StdoutCapture console;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&stop, t] {
      for (int i = 0; !stop; ++i) DeviceDebug::Print(DeviceDebug::White, "worker %d line %d%s\n", t, i, "");
    });
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(ring->Close());
  std::this_thread::sleep_for(milliseconds(50));
  stop = true;
  for (std::thread& thread : threads) thread.join();

  const LogIndex saved = ring->GetIndex();
  EXPECT_GT(saved.last_index, 8u);
  const StoredIndex stored = Stored();
  EXPECT_TRUE(stored.crcOk);
  EXPECT_EQ(stored.epos, saved.epos);
  EXPECT_EQ(stored.last, saved.last_index);
  EXPECT_EQ(FrameAt(saved.epos).number, 0xFFFFFFFFu);
  const StoredFrame newest = FrameAt(saved.epos - kFrame);
  EXPECT_TRUE(newest.crcOk);
  EXPECT_EQ(newest.number, saved.last_index);
  ring.reset();

  LogCapture log;
  auto again = Start();
  EXPECT_FALSE(log.Contains("LOG INDEX CRC ERROR"));
  EXPECT_EQ(again->GetIndex().last_index, saved.last_index);
}

TEST(LogRingLayoutTest, FrameAndIndexCodecMatchTheDocumentedBytes) {
  uint8_t frame[Layout::kFrameSize];
  Layout::EncodeFrame(0x01020304, "abc", frame);
  EXPECT_EQ(frame[0], 0x04);
  EXPECT_EQ(frame[3], 0x01);
  EXPECT_EQ(frame[4], 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(frame + 8), 3), "abc");
  for (size_t i = 11; i < 264; ++i) ASSERT_EQ(frame[i], 0) << i;
  const LogFrame decoded = Layout::DecodeFrame(frame);
  EXPECT_EQ(decoded.index, 0x01020304u);
  EXPECT_EQ(decoded.crc, Layout::FrameCrc(frame));
  EXPECT_EQ(decoded.crc, static_cast<uint16_t>(frame[264] | (frame[265] << 8)));

  LogIndex index = Layout::EmptyIndex();
  uint8_t bytes[Layout::kIndexSize];
  Layout::EncodeIndex(&index, bytes);
  EXPECT_EQ(bytes[0], 124);
  EXPECT_EQ(bytes[4], 124);
  EXPECT_EQ(Layout::DecodeIndex(bytes).crc, index.crc);
  EXPECT_EQ(Layout::Next(kLastSlot), kStart);
  EXPECT_EQ(Layout::Next(kLastSlot - kFrame), kLastSlot);
}

}  // namespace
