// The encoded packet queues: the bound, the time-span trim, the start of a
// file at a key frame, and a reader's packet surviving a flush by another
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "main/kora/record/qpacket_buffer.h"
#include "tests/support/log_capture.h"

namespace {

QPacketPtr Packet(long sec, long usec, bool key = false, uint8_t byte = 0) {
  return QPacket::FromBytes(&byte, 1, key, timeval{sec, usec}, 0);
}

TEST(QPacketTest, CopiesShareTheDataAndOwnTheirExtraBuffer) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  QPacketPtr packet = QPacket::FromBytes(bytes, sizeof(bytes), true, timeval{7, 8}, 1);
  ASSERT_NE(packet, nullptr);
  packet->SetExtra("text", 5);
  packet->queued = std::chrono::steady_clock::time_point(std::chrono::seconds(42));
  QPacketPtr copy = packet->Copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->packet->data, packet->packet->data);  // one reference-counted buffer
  EXPECT_TRUE(copy->IsKey());
  EXPECT_EQ(copy->time.tv_sec, 7);
  EXPECT_EQ(copy->channel, 1);
  EXPECT_EQ(copy->queued, packet->queued);  // the recorder times every queue's share from it
  ASSERT_EQ(copy->extraSize, 5u);
  EXPECT_NE(copy->extra.get(), packet->extra.get());
  EXPECT_STREQ(reinterpret_cast<const char*>(copy->extra.get()), "text");
  packet.reset();  // the copy keeps the data
  EXPECT_EQ(copy->packet->data[3], 4);
  EXPECT_EQ(QPacket::FromBytes(bytes, -1, false, timeval{}, 0), nullptr);
}

TEST(QPacketBufferTest, HoldsAtMost1801AndTakesAgainAfterARelease) {
  QPacketBuffer queue;
  for (int i = 0; i <= QPacketBuffer::kMaxHeld; ++i) ASSERT_TRUE(queue.Put(Packet(i, 0))) << i;
  EXPECT_EQ(queue.Size(), 1801);
  QPacketPtr refused = Packet(9999, 0);
  const std::weak_ptr<QPacket> watch = refused;
  EXPECT_FALSE(queue.Put(std::move(refused)));
  EXPECT_TRUE(watch.expired());  // a refused packet is freed, not left behind
  QPacketPtr head;
  ASSERT_TRUE(queue.Get(head));
  EXPECT_EQ(head->time.tv_sec, 0);
  EXPECT_TRUE(queue.GetRelease(head));
  EXPECT_TRUE(queue.Put(Packet(10000, 0)));
  EXPECT_EQ(queue.Size(), 1801);
}

TEST(QPacketBufferTest, GetAndReleaseGoOldestFirst) {
  QPacketBuffer queue;
  QPacketPtr packet;
  EXPECT_FALSE(queue.Get(packet));
  EXPECT_EQ(packet, nullptr);
  EXPECT_FALSE(queue.GetRelease(Packet(0, 0)));
  queue.Put(Packet(1, 0));
  queue.Put(Packet(2, 0));
  ASSERT_TRUE(queue.Get(packet));
  EXPECT_EQ(packet->time.tv_sec, 1);
  QPacketPtr again;
  ASSERT_TRUE(queue.Get(again));
  EXPECT_EQ(again, packet);  // Get leaves it queued
  EXPECT_FALSE(queue.GetRelease(Packet(1, 0)));  // another packet
  EXPECT_TRUE(queue.GetRelease(packet));
  ASSERT_TRUE(queue.Get(packet));
  EXPECT_EQ(packet->time.tv_sec, 2);
}

struct TrimCase {
  const char* name;
  std::vector<timeval> times;
  int seconds;
  int kept;
};

class QPacketBufferTrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(QPacketBufferTrimTest, KeepsTheSpan) {
  const TrimCase& c = GetParam();
  QPacketBuffer queue;
  for (const timeval& time : c.times) queue.Put(Packet(time.tv_sec, time.tv_usec));
  queue.Check(c.seconds);
  ASSERT_EQ(queue.Size(), c.kept);
  QPacketPtr head;
  ASSERT_TRUE(queue.Get(head));
  const timeval& first = c.times[c.times.size() - c.kept];
  EXPECT_EQ(head->time.tv_sec, first.tv_sec);
  EXPECT_EQ(head->time.tv_usec, first.tv_usec);
}

INSTANTIATE_TEST_SUITE_P(
    Spans, QPacketBufferTrimTest,
    ::testing::Values(
        TrimCase{"exactly_5035_ms", {{100, 0}, {102, 0}, {105, 35000}}, 5, 3},
        TrimCase{"5036_ms", {{100, 0}, {102, 0}, {105, 36000}}, 5, 2},
        // Microseconds are truncated to whole milliseconds: 5035.999 ms is kept.
        TrimCase{"truncated_microseconds", {{100, 0}, {105, 35999}}, 5, 2},
        TrimCase{"across_a_second", {{100, 999000}, {106, 34000}}, 5, 2},
        TrimCase{"one_second", {{100, 0}, {100, 500000}, {101, 35000}, {101, 36000}}, 1, 3},
        // The clock set back: trimmed until the span is no longer negative.
        TrimCase{"decreasing", {{200, 0}, {150, 0}, {120, 0}, {100, 0}}, 5, 1},
        TrimCase{"set_back_then_on", {{200, 0}, {100, 0}, {101, 0}, {102, 0}}, 5, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QPacketBufferTest, AFileStartsAtTheFirstKeyPacket) {
  LogCapture log;
  QPacketBuffer queue;
  for (int i = 0; i < 3; ++i) queue.Put(Packet(10, i * 1000));
  queue.Put(Packet(11, 250000, true));
  queue.Put(Packet(11, 283000));
  timeval start{1, 1};
  queue.GetPacketTimestamp(start);
  EXPECT_EQ(start.tv_sec, 11);
  EXPECT_EQ(start.tv_usec, 250000);
  EXPECT_EQ(queue.Size(), 2);  // the three packets before the key packet are gone
  QPacketPtr head;
  ASSERT_TRUE(queue.Get(head));
  EXPECT_TRUE(head->IsKey());
  EXPECT_TRUE(log.Contains("Qu Size 5 "));
  EXPECT_TRUE(log.Contains("[0] getFile Name Time Stamp 11.250000"));
}

TEST(QPacketBufferTest, AFileStartTimeWithoutAKeyPacket) {
  QPacketBuffer queue;
  // Empty: the current time.
  timeval start{};
  queue.GetPacketTimestamp(start);
  EXPECT_GT(start.tv_sec, 1700000000);
  // No key packet: the caller's time stays (and the packets are gone) ...
  queue.Put(Packet(10, 0));
  start = timeval{42, 7};
  queue.GetPacketTimestamp(start);
  EXPECT_EQ(start.tv_sec, 42);
  EXPECT_EQ(start.tv_usec, 7);
  EXPECT_EQ(queue.Size(), 0);
  // ... unless its seconds are 0.
  queue.Put(Packet(10, 0));
  start = timeval{0, 7};
  queue.GetPacketTimestamp(start);
  EXPECT_GT(start.tv_sec, 1700000000);
}

// A reader holds the packet it got while the encoder thread flushes the
// queue and puts new packets: the reader's packet stays readable, its
// release finds another head and answers false, and the new head stays.
TEST(QPacketBufferTest, AReadersPacketSurvivesAFlushByAnotherThread) {
  QPacketBuffer queue;
  queue.Put(Packet(1, 0, true, 0xA5));
  QPacketPtr held;
  ASSERT_TRUE(queue.Get(held));

  std::atomic<bool> done{false};
  std::thread encoder([&] {
    queue.Flush();
    for (int i = 0; i < 100; ++i) queue.Put(Packet(2 + i, 0, i == 0, static_cast<uint8_t>(i)));
    done = true;
  });
  // Meanwhile the reader keeps reading its packet.
  int reads = 0;
  while (!done) reads += held->packet->data[0] == 0xA5 ? 1 : 0;
  encoder.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(held->packet->data[0], 0xA5);
  EXPECT_FALSE(queue.GetRelease(held));
  EXPECT_EQ(queue.Size(), 100);
  QPacketPtr head;
  ASSERT_TRUE(queue.Get(head));
  EXPECT_EQ(head->time.tv_sec, 2);
  EXPECT_TRUE(head->IsKey());
  // Trims and the file-start search drop only the queue's share too.
  queue.Check(0);
  timeval start{};
  queue.GetPacketTimestamp(start);
  EXPECT_EQ(queue.Size(), 0);
  EXPECT_EQ(head->packet->data[0], 0);
}

}  // namespace
