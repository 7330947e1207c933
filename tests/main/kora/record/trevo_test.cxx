// The program's glue to the media library, with the real library: clip
// frames and AAC frames pushed through trevo_vwrite/trevo_awrite, requests
// through trevo_create_file, the overlay through trevo_osd.
#include "main/kora/record/trevo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/fleet/zk_share_data.h"
#include "main/kora/record/zk_realtime.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_probe.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"
#include "tests/tervix/clip_feeder.h"

namespace {

// Routes each clip buffer by its type. Video buffers go to trevo_vwrite with the fixed raw frame
// size and a null last argument. Every other buffer goes to trevo_awrite with its own byte count.
// Both calls get the buffer's time by address.
void PushThroughGlue(__ZkBuf* buf) {
  if (buf->type == tervix::kZkBufVideo) {
    trevo_vwrite(buf->data, buf->phys, tervix::kRawWidth, tervix::kRawHeight, &buf->time, nullptr);
  } else {
    trevo_awrite(buf->data, buf->size, &buf->time);
  }
}

// Completion callbacks of numbered requests, as the fleet back-end gives them.
class Requests {
 public:
  void Arm(__ZkShareData* request, int number) {
    // The callback records the request's number and the path it is given, under the lock, because
    // the glue may run it on a thread other than the test's. It returns true.
    request->done = [this, number](char* path, void*) {
      std::lock_guard<std::mutex> lock(mLock);
      mCalls.emplace_back(number, path);
      return true;
    };
  }
  // Returns a copy taken under the lock, so the test can inspect calls while callbacks may still
  // arrive.
  std::vector<std::pair<int, std::string>> Calls() {
    std::lock_guard<std::mutex> lock(mLock);
    return mCalls;
  }

 private:
  std::mutex mLock;
  std::vector<std::pair<int, std::string>> mCalls;
};

class TrevoTest : public ::testing::Test {
 protected:
  // Closing in TearDown leaves the glue closed for the next test, even after a failed ASSERT.
  void TearDown() override { trevo_close(); }
  TestRoot root;
  LogCapture log;
  Requests requests;
  std::mutex mRaceLock;
  std::vector<std::pair<int, std::string>> raceCalls;
};

// Without trevo_open, a request is not taken (0) and closing reports 0.
TEST_F(TrevoTest, WithoutTheMuxerNothingIsTaken) {
  __ZkShareData request;
  EXPECT_EQ(trevo_create_file(&request), 0);
  EXPECT_EQ(trevo_close(), 0);
}

TEST_F(TrevoTest, ASecondRequestIsRefusedAndTheClipReportsToIt) {
  ASSERT_EQ(trevo_open(), 1);
  // The feeder's clock starts 30 s (30000000 µs) before the device's now.
  ClipFeeder feed(log, DeviceNowUs() - 30000000, PushThroughGlue);
  ASSERT_TRUE(feed.ready());
  while (feed.next() < 45) feed.PushFrame();
  __ZkShareData first;
  __ZkShareData second;
  requests.Arm(&first, 1);
  requests.Arm(&second, 2);
  first.first = [](char*, void*) { return true; };
  // Both requests return 1. The refusal of the second shows only in the log, yet the completion
  // that follows reports to request 2, not 1.
  EXPECT_EQ(trevo_create_file(&first), 1);
  EXPECT_FALSE(first.first);  // moved into the glue's record
  EXPECT_TRUE(first.done);    // copied
  for (int i = 0; i < 15; ++i) feed.PushFrame();
  EXPECT_EQ(trevo_create_file(&second), 1);
  ASSERT_TRUE(log.WaitFor("Refuse: On Recording ..."));
  // Frames are pushed until some callback has run, up to 400. WaitUntil then covers a completion
  // that lands after the last push.
  for (int i = 0; i < 400 && requests.Calls().empty(); ++i) feed.PushFrame();
  ASSERT_TRUE(WaitUntil([&] { return !requests.Calls().empty(); }));
  // Ten more frames give a second completion the chance to appear before the test checks for
  // exactly one.
  for (int i = 0; i < 10; ++i) feed.PushFrame();
  const auto calls = requests.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 2);
  // rfind with position 0 is a prefix test: the path must begin with /tmp/vclip/.
  EXPECT_EQ(calls[0].second.rfind("/tmp/vclip/", 0), 0u);
  const auto video = ProbeVideoStream(root.Path(calls[0].second));
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(video->frames, 150);
  // After the clip completes, the shared record still holds a completion callback.
  EXPECT_EQ(trevo_get_share_data()->done != nullptr, true);
}

// Requests keep coming from another thread while clips complete: the
// completion callback runs outside the record's lock on a copy, so a
// request replacing the record's callback meanwhile never frees the one
// running (each callback holds heap state the sanitizers watch).
TEST_F(TrevoTest, RequestsRacingTheCompletionCallback) {
  ASSERT_EQ(trevo_open(), 1);
  ClipFeeder feed(log, DeviceNowUs() - 30000000, PushThroughGlue);
  ASSERT_TRUE(feed.ready());
  while (feed.next() < 45) feed.PushFrame();
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  // Asks for a new numbered clip every 2 ms or so until told to stop. After each trevo_create_file
  // it publishes the last number asked.
  std::thread asker([&] {
    for (int number = 1; !stop.load(); ++number) {
      __ZkShareData request;
      // Each callback owns heap state through `held`. If the callback were destroyed while
      // running, reading *held would touch freed memory.
      const auto held = std::make_shared<std::string>("request " + std::to_string(number));
      request.done = [this, number, held](char* path, void*) {
        // Long enough for several requests to replace the record's callback.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard<std::mutex> lock(mRaceLock);
        raceCalls.emplace_back(number, *held + " " + path);
        return true;
      };
      trevo_create_file(&request);
      asked.store(number);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto calls = [&] {
    std::lock_guard<std::mutex> lock(mRaceLock);
    return raceCalls;
  };
  // Pushes up to 800 frames, stopping once two completions have been recorded.
  for (int i = 0; i < 800 && calls().size() < 2; ++i) feed.PushFrame();
  stop.store(true);
  // Joining before reading `asked` makes it the final number the thread requested.
  asker.join();
  const auto made = calls();
  ASSERT_GE(made.size(), 2u);
  int previous = 0;
  // Numbers must rise strictly and never pass the last one asked. Each text must start with that
  // same request's string, so every callback that ran used its own held state.
  for (const auto& [number, text] : made) {
    EXPECT_GT(number, previous);
    EXPECT_LE(number, asked.load());
    EXPECT_EQ(text.rfind("request " + std::to_string(number) + " /tmp/vclip/", 0), 0u) << text;
    previous = number;
  }
}

TEST_F(TrevoTest, AClockStepBetweenFramesSynchronisesOnce) {
  ASSERT_EQ(trevo_open(), 1);
  ClipFeeder feed(log, DeviceNowUs() - 30000000, PushThroughGlue);
  ASSERT_TRUE(feed.ready());
  while (feed.next() < 20) feed.PushFrame();
  EXPECT_EQ(log.Count("ZKMSG_BUF_TIME_SYNC"), 0);
  while (feed.next() < 40) feed.PushFrame(2000000);  // the clock stepped by 2 s
  // Waiting for "End i:" lets the whole stepped run be logged before the sync count is taken.
  ASSERT_TRUE(log.WaitFor("End i:"));
  EXPECT_EQ(log.Count("ZKMSG_BUF_TIME_SYNC"), 1);
}

TEST_F(TrevoTest, OverlayDrawsOnlyIntoTheBottomBand) {
  ASSERT_EQ(trevo_open(), 1);
  // Zero-initialised, then every field the overlay might draw is set to a known value.
  ZKRealTime rt{};
  snprintf(rt.version, sizeof(rt.version), "%s", "1.2.3");
  snprintf(rt.serial, sizeof(rt.serial), "%s", "0123ABCD");
  snprintf(rt.driver, sizeof(rt.driver), "%s", "DRIVER 7");
  snprintf(rt.event, sizeof(rt.event), "%s", "DROWSY");
  rt.speed = 63;
  rt.year = 2025;
  rt.month = 1;
  rt.day = 2;
  rt.hour = 12;
  rt.minute = 34;
  rt.second = 56;
  rt.latitude = 37.5;
  rt.longitude = 127.25;
  // Every byte starts at 128, so any byte that differs afterwards was drawn by trevo_osd.
  std::vector<uint8_t> frame(tervix::kRawFrameBytes, 128);
  EXPECT_EQ(trevo_osd(frame.data(), &rt, 480), 1);
  size_t changed = 0;
  size_t changedRows[480] = {};
  for (size_t i = 0; i < frame.size(); ++i) {
    if (frame[i] == 128) continue;
    ++changed;
    // Luma bytes map to row i / 720. Chroma bytes after the luma plane also hold 720 bytes per
    // row, but each chroma row spans two luma rows, hence the factor 2. For example, kRawLumaBytes
    // + 720 * 160 maps to row 320.
    const size_t row = i < tervix::kRawLumaBytes ? i / 720 : 2 * ((i - tervix::kRawLumaBytes) / 720);
    const size_t column = i < tervix::kRawLumaBytes ? i % 720 : (i - tervix::kRawLumaBytes) % 720;
    // Nothing may be drawn above row 314 or left of column 4.
    EXPECT_GE(row, 314u);
    EXPECT_GE(column, 4u);
    // The bound check keeps the index inside the 480-entry table.
    if (row < 480) ++changedRows[row];
  }
  EXPECT_GT(changed, 2000u);
  // Seven lines of text, 24 rows apart.
  for (int line = 0; line < 7; ++line) EXPECT_GT(changedRows[315 + 24 * line + 12], 0u) << line;
}

}  // namespace
