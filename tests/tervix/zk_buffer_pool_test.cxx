#include "tervix/zk_buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tervix/zk_ion.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"

namespace tervix {
namespace {

// A buffer whose bytes all carry `mark`, stamped with second `mark`.
struct MarkedBuf {
  explicit MarkedBuf(uint8_t mark, size_t size = 64) : bytes(size, mark) {
    buf.type = kZkBufAudio;
    buf.data = bytes.data();
    buf.size = static_cast<uint32_t>(size);
    buf.time.tv_sec = mark;
  }
  std::vector<uint8_t> bytes;
  __ZkBuf buf;
};

bool Put(ZKBufferPool& pool, uint8_t mark) {
  MarkedBuf b(mark);
  return pool.PutBuf(&b.buf);
}

bool AllBytesAre(const __ZkBuf& buf, uint8_t mark) {
  for (uint32_t i = 0; i < buf.size; ++i) {
    if (buf.data[i] != mark) return false;
  }
  return true;
}

class ZkBufferPoolTest : public ::testing::Test {
 protected:
  TestRoot root;
  LogCapture log;
};

TEST_F(ZkBufferPoolTest, TenSlotsRefuseTheEleventhUntilATakenSlotIsGivenBack) {
  ZKBufferPool pool(10, 64, "ARaw", false);
  ASSERT_TRUE(pool.ready());
  for (uint8_t i = 1; i <= 10; ++i) EXPECT_TRUE(Put(pool, i));
  EXPECT_FALSE(Put(pool, 11));
  EXPECT_TRUE(log.Contains("buf full: ARaw"));

  // The first buffer is being read: its slot is still taken.
  __ZkBuf held;
  ASSERT_TRUE(pool.GetBuf(&held));
  EXPECT_EQ(held.time.tv_sec, 1);
  EXPECT_FALSE(Put(pool, 11));
  EXPECT_TRUE(AllBytesAre(held, 1));

  // Taking the next gives the first slot back, which the eleventh reuses;
  // the buffer now being read is untouched by the refill.
  __ZkBuf second;
  ASSERT_TRUE(pool.GetBuf(&second));
  EXPECT_TRUE(Put(pool, 11));
  EXPECT_FALSE(Put(pool, 12));
  EXPECT_TRUE(AllBytesAre(second, 2));
  EXPECT_EQ(second.time.tv_sec, 2);

  // The rest come out in order with their bytes.
  __ZkBuf out;
  for (uint8_t i = 3; i <= 11; ++i) {
    ASSERT_TRUE(pool.GetBuf(&out));
    EXPECT_EQ(out.time.tv_sec, i);
    EXPECT_TRUE(AllBytesAre(out, i));
    EXPECT_EQ(out.type, kZkBufAudio);
    EXPECT_EQ(out.size, 64u);
  }
  EXPECT_FALSE(pool.GetBuf(&out));
}

TEST_F(ZkBufferPoolTest, ABufferLargerThanASlotIsRefused) {
  ZKBufferPool pool(2, static_cast<int>(kRawFrameBytes), "VRaw", false);
  MarkedBuf big(7, 600000);
  EXPECT_FALSE(pool.PutBuf(&big.buf));
  MarkedBuf frame(8, kRawFrameBytes);
  frame.buf.type = kZkBufVideo;
  EXPECT_TRUE(pool.PutBuf(&frame.buf));
  __ZkBuf out;
  ASSERT_TRUE(pool.GetBuf(&out));
  EXPECT_TRUE(AllBytesAre(out, 8));
  EXPECT_NE(out.phys, 0u);
  EXPECT_FALSE(pool.GetBuf(&out));
}

TEST_F(ZkBufferPoolTest, BlitterPoolCopiesPicturesThroughTheEngine) {
  zk_ion_alloc_handle source;
  ASSERT_TRUE(ZkIonAlloc(&source, kRawFrameBytes));
  std::memset(source.virt, 0x5A, kRawFrameBytes);
  ZKBufferPool pool(2, static_cast<int>(kRawFrameBytes), "VRaw", true);
  __ZkBuf frame;
  frame.data = static_cast<uint8_t*>(source.virt);
  frame.phys = source.phys;
  frame.size = kRawFrameBytes;
  EXPECT_TRUE(pool.PutBuf(&frame));
  __ZkBuf out;
  ASSERT_TRUE(pool.GetBuf(&out));
  EXPECT_NE(out.data, frame.data);
  EXPECT_TRUE(AllBytesAre(out, 0x5A));
  ZkIonFree(&source);
}

// Two producers and one consumer, as the muxer thread and its feeders: every
// buffer taken out is whole and each producer's buffers keep their order.
TEST_F(ZkBufferPoolTest, TwoProducersAndAConsumer) {
  ZKBufferPool pool(10, 256, "VRaw", false);
  constexpr int kPerProducer = 500;
  std::atomic<bool> done{false};
  std::vector<std::thread> producers;
  for (uint8_t producer = 0; producer < 2; ++producer) {
    producers.emplace_back([&pool, producer] {
      for (int i = 0; i < kPerProducer; ++i) {
        MarkedBuf b(static_cast<uint8_t>(producer * 100 + i % 100), 256);
        b.buf.type = producer;
        b.buf.time.tv_usec = i;
        while (!pool.PutBuf(&b.buf)) std::this_thread::yield();
      }
    });
  }
  int last[2] = {-1, -1};
  int taken = 0;
  std::thread consumer([&] {
    __ZkBuf out;
    while (taken < 2 * kPerProducer) {
      if (!pool.GetBuf(&out)) {
        std::this_thread::yield();
        continue;
      }
      EXPECT_TRUE(AllBytesAre(out, out.data[0]));
      EXPECT_GT(out.time.tv_usec, last[out.type]);
      last[out.type] = static_cast<int>(out.time.tv_usec);
      ++taken;
    }
    done = true;
  });
  for (auto& p : producers) p.join();
  consumer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(taken, 2 * kPerProducer);
}

}  // namespace
}  // namespace tervix
