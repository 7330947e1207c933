// The raw frame ring's slot use: entries stay in order while the slot freed
// last is taken again, so a ring that its consumer keeps up with touches
// only a slot or two of its memory; producers on two threads and a
// consumer on a third share it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "main/kora/record/record_rbuffer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"

namespace {

TEST(RecordRBufferSlotsTest, FifoWhileTheFreedSlotIsTakenAgain) {
  TestRoot root;
  RecordRBuffer ring(4, 16);
  uint8_t data[16];
  auto put = [&](uint8_t value) {
    std::memset(data, value, sizeof(data));
    return ring.Put(data, timeval{value, 0});
  };
  ASSERT_TRUE(put(1));
  ASSERT_TRUE(put(2));
  ASSERT_TRUE(put(3));
  uint8_t* const firstSlot = ring.Get()->virt;
  ring.Pop();              // frees the slot of 1
  ASSERT_TRUE(put(4));     // takes it again
  ASSERT_TRUE(put(5));     // the one slot never used
  EXPECT_FALSE(put(6));    // full: dropped
  std::vector<uint8_t> order;
  std::set<uint8_t*> slots;
  while (__vbuffer_type* entry = ring.Get()) {
    EXPECT_EQ(entry->virt[0], entry->time.tv_sec);  // each slot holds its own frame
    EXPECT_EQ(entry->virt[15], entry->time.tv_sec);
    order.push_back(static_cast<uint8_t>(entry->time.tv_sec));
    slots.insert(entry->virt);
    if (entry->time.tv_sec == 4) {
      EXPECT_EQ(entry->virt, firstSlot);
    }
    ring.Pop();
  }
  EXPECT_EQ(order, (std::vector<uint8_t>{2, 3, 4, 5}));
  EXPECT_EQ(slots.size(), 4u);
}

TEST(RecordRBufferSlotsTest, AConsumerThatKeepsUpTouchesTwoSlotsAtMost) {
  TestRoot root;
  RecordRBuffer ring(15, 64);
  uint8_t data[64] = {};
  std::set<uint8_t*> touched;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(ring.Put(data, timeval{i, 0}));
    if (i % 2 == 1) {  // the consumer one frame behind at times
      while (__vbuffer_type* entry = ring.Get()) {
        touched.insert(entry->virt);
        ring.Pop();
      }
    }
  }
  EXPECT_LE(touched.size(), 2u);
}

TEST(RecordRBufferSlotsTest, ResetFreesEverySlot) {
  TestRoot root;
  RecordRBuffer ring(3, 8);
  uint8_t data[8] = {};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring.Put(data, timeval{}));
  EXPECT_FALSE(ring.Put(data, timeval{}));
  ring.Reset();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ring.Put(data, timeval{})) << i;
}

// A consumer that lags for a minute: the ring says it is full once, and
// once more, with the frames it dropped, when the consumer has kept up for
// ten seconds (not a line a second into the log ring).
TEST(RecordRBufferSlotsTest, AnOverflowIsToldOnceWithItsDropsAtItsEnd) {
  TestRoot root;
  FakeClock clock;
  LogCapture log;
  RecordRBuffer ring(3, 8, clock);
  uint8_t data[8] = {};
  int dropped = 0;
  auto frames = [&](int seconds, int consumeEvery) {
    for (int i = 0; i < seconds * 30; ++i) {
      if (!ring.Put(data, timeval{})) ++dropped;
      if (i % consumeEvery == 0) {
        if (ring.Get() != nullptr) ring.Pop();
      }
      clock.Advance(std::chrono::microseconds(33333));
    }
  };
  frames(60, 3);  // one frame in three taken
  EXPECT_GT(dropped, 600);
  EXPECT_EQ(log.Count("record_rbuffer:Put:"), 1) << log.Text().substr(0, 2000);
  EXPECT_EQ(log.Count("no longer full"), 0);
  frames(11, 1);  // the consumer keeps up again
  EXPECT_EQ(log.Count("record_rbuffer:Put:"), 1);
  ASSERT_EQ(log.Count("no longer full"), 1) << log.Text().substr(0, 2000);
  EXPECT_TRUE(log.Contains("record_rbuffer: no longer full, ")) << log.Text().substr(0, 2000);
}

// Two producers, one consumer: every frame taken is whole (all its bytes
// from one put) and each producer's frames come in the order put.
TEST(RecordRBufferSlotsTest, TwoProducersAndAConsumer) {
  TestRoot root;
  LogCapture log;  // the ring says when it runs full
  constexpr int kPuts = 3000;
  constexpr size_t kBytes = 4096;
  RecordRBuffer ring(15, kBytes);
  std::atomic<int> producersDone{0};
  auto produce = [&](uint8_t producer) {
    std::vector<uint8_t> frame(kBytes);
    for (int i = 0; i < kPuts; ++i) {
      std::memset(frame.data(), static_cast<uint8_t>(producer * 100 + i % 100), kBytes);
      ring.Put(frame.data(), timeval{producer, i});
    }
    ++producersDone;
  };
  std::thread first(produce, 1);
  std::thread second(produce, 2);
  long last[3] = {-1, -1, -1};
  int taken = 0;
  while (producersDone < 2 || ring.Empty() == 0) {
    __vbuffer_type* entry = ring.Get();
    if (entry == nullptr) {
      std::this_thread::yield();
      continue;
    }
    const int producer = static_cast<int>(entry->time.tv_sec);
    const long index = static_cast<long>(entry->time.tv_usec);
    const uint8_t expected = static_cast<uint8_t>(producer * 100 + index % 100);
    ASSERT_TRUE(producer == 1 || producer == 2);
    EXPECT_GT(index, last[producer]);
    last[producer] = index;
    EXPECT_EQ(entry->virt[0], expected);
    EXPECT_EQ(entry->virt[kBytes - 1], expected);
    ring.Pop();
    ++taken;
  }
  first.join();
  second.join();
  EXPECT_GT(taken, 0);
  EXPECT_LE(taken, 2 * kPuts);
}

}  // namespace
