/*
 * Tests G2dScale against a software G2D engine that stands in for /dev/g2d. Each test fills NV12
 * images held in ION buffers, drives the scaler through Open, call, Mirror, Scale and Close, and
 * then checks the pixels written, how many requests reached the engine and what was printed to the
 * console. CountingG2d wraps the engine so a shared atomic counter records every ioctl, and the
 * fixture resets that counter in SetUp. IonImage owns one buffer and gives per-pixel access to its
 * luma plane and its interleaved chroma plane. Open has to succeed before any request can reach
 * the engine.
 */
#include "main/kora/device/g2d_scale.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "main/kora/device/kora_ion.h"
#include "platform/g2d_driver.h"
#include "platform/g2d_node.h"
#include "tests/support/scoped_stand_in.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_root.h"

namespace {

// The software engine, counting the requests that reach it.
class CountingG2d : public G2dNode {
 public:
  static std::atomic<int> requests;
  // Counts before forwarding, so a request the engine then rejects still counts; a count of zero
  // means the scaler held the request back itself.
  int Ioctl(unsigned long request, void* arg) override {
    ++requests;
    return G2dNode::Ioctl(request, arg);
  }
};
std::atomic<int> CountingG2d::requests{0};

// An NV12 image in an ION buffer of `bytes` bytes (default: exactly the image).
class IonImage {
 public:
  // With bytes at zero the buffer is sized for NV12: width*height of luma plus half that of
  // chroma, e.g. 64x32 gives 2048 + 1024 = 3072 bytes. Failures are recorded with EXPECT and do
  // not stop construction.
  IonImage(int width, int height, size_t bytes = 0) : width(width), height(height) {
    const size_t size = bytes != 0 ? bytes : static_cast<size_t>(width) * height * 3 / 2;
    EXPECT_TRUE(kora_ion_new(&buffer));
    EXPECT_TRUE(kora_ion_mem_alloc(&buffer, static_cast<uint32_t>(size)));
  }
  ~IonImage() { kora_ion_free(&buffer); }
  uint8_t* y() const { return static_cast<uint8_t*>(buffer.virt); }
  // The chroma plane starts right after width*height luma bytes, which is the same offset the
  // tests pass to the engine as the second plane address.
  uint8_t* uv() const { return y() + static_cast<size_t>(width) * height; }
  uint8_t& Y(int x, int row) const { return y()[static_cast<size_t>(row) * width + x]; }
  // Chroma is subsampled 2x2 and stored as Cb,Cr byte pairs, so pixel (5,3) of a 64-wide image
  // shares the pair at uv()[1*64 + 4]; Cr is the byte after Cb.
  uint8_t& Cb(int x, int row) const { return uv()[static_cast<size_t>(row / 2) * width + (x / 2) * 2]; }
  uint8_t& Cr(int x, int row) const { return uv()[static_cast<size_t>(row / 2) * width + (x / 2) * 2 + 1]; }

  // A smooth picture: luma rises to the right, Cb downwards, Cr to the left.
  void Gradient() const {
    for (int row = 0; row < height; ++row) {
      // x*219/width stays below 219, so luma runs from 16 up to at most 234.
      for (int x = 0; x < width; ++x) Y(x, row) = static_cast<uint8_t>(16 + x * 219 / width);
    }
    for (int row = 0; row < height; row += 2) {
      for (int x = 0; x < width; x += 2) {
        // Cb rises from 16 down the rows while Cr falls from 240 across the columns, so a scaled
        // image can be checked against a formula at any point.
        Cb(x, row) = static_cast<uint8_t>(16 + row * 224 / height);
        Cr(x, row) = static_cast<uint8_t>(240 - x * 224 / width);
      }
    }
  }
  void Noise(unsigned seed) const {
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    // Fills luma and chroma alike from the seed, so any misplaced byte in a copy or mirror changes
    // the comparison.
    for (size_t i = 0; i < size; ++i) y()[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
  }

  int width;
  int height;
  kora_ion_buffer buffer;
};

class G2dScaleTest : public ::testing::Test {
 protected:
  void SetUp() override { CountingG2d::requests = 0; }

  TestRoot root;
  // Routes /dev/g2d to a new CountingG2d for as long as the fixture lives.
  ScopedStandIn standIn{"/dev/g2d", [] { return std::unique_ptr<NodeStandIn>(new CountingG2d()); }};
};

TEST_F(G2dScaleTest, OnlyBlitAndStretchReachTheDriver) {
  IonImage src(64, 32);
  IonImage dst(64, 32);
  src.Noise(1);
  G2dScale scaler;
  ASSERT_TRUE(scaler.Open());

  g2d_blt blit{};
  // Second plane address is the luma address plus 64*32, matching IonImage::uv.
  blit.src_image = {{src.buffer.phys, src.buffer.phys + 64 * 32, 0}, 64, 32, G2D_FMT_PYUV420UVC, 0};
  blit.src_rect = {0, 0, 64, 32};
  blit.dst_image = {{dst.buffer.phys, dst.buffer.phys + 64 * 32, 0}, 64, 32, G2D_FMT_PYUV420UVC, 0};
  g2d_stretchblt stretch{};
  stretch.src_image = blit.src_image;
  stretch.src_rect = blit.src_rect;
  stretch.dst_image = blit.dst_image;
  stretch.dst_rect = {0, 0, 64, 32};

  struct Case {
    int request;
    void* arg;
    bool accepted;
  } cases[] = {{80, &blit, true}, {82, &stretch, true}, {0, &blit, false}, {81, &blit, false}, {83, &blit, false}};
  for (const Case& c : cases) {
    CountingG2d::requests = 0;
    StdoutCapture console;
    EXPECT_EQ(scaler.call(c.request, c.arg), c.accepted) << c.request;
    EXPECT_EQ(CountingG2d::requests, c.accepted ? 1 : 0) << c.request;
    if (!c.accepted) {
      // A refused request prints exactly this line, carrying the scaler's descriptor.
      EXPECT_EQ(console.Text(), "Falg Error fd " + std::to_string(scaler.descriptor()) + "\n");
    }
  }
  // The accepted equal-size blit and stretch copy the noise unchanged, so dst ends byte-equal to
  // src.
  EXPECT_EQ(std::memcmp(src.y(), dst.y(), 64 * 32 * 3 / 2), 0);
}

TEST_F(G2dScaleTest, WithoutTheDriverNothingIsSent) {
  // Removing the node under the test root makes Open fail.
  ASSERT_EQ(unlink(root.Path("/dev/g2d").c_str()), 0);
  G2dScale scaler;
  StdoutCapture console;
  EXPECT_FALSE(scaler.Open());
  EXPECT_NE(console.Text().find("Can't open G2D driver!!!"), std::string::npos);
  // With Open failed, Mirror and Scale must send nothing, so the counter stays at zero.
  scaler.Mirror(0x40000000, 0x40100000, 64, 32, 64, 32);
  scaler.Scale(0x40000000, 0x40100000, true, 64, 32, 32, 16);
  EXPECT_EQ(CountingG2d::requests, 0);

  // A scaler that was never opened fails Close and keeps descriptor -1.
  G2dScale never;
  EXPECT_FALSE(never.Close());
  EXPECT_EQ(never.descriptor(), -1);
}

TEST_F(G2dScaleTest, MirrorFlipsEveryRowAndEqualSizeScaleMatchesIt) {
  // Rows of whole eight-byte words, and rows with bytes left over.
  for (const int width : {128, 100, 6}) {
    SCOPED_TRACE(width);
    IonImage src(width, 64);
    IonImage mirrored(width, 64);
    IonImage scaled(width, 64);
    src.Noise(7);
    G2dScale scaler;
    ASSERT_TRUE(scaler.Open());
    scaler.Mirror(src.buffer.phys, mirrored.buffer.phys, width, 64, width, 64);
    scaler.Scale(src.buffer.phys, scaled.buffer.phys, true, width, 64, width, 64);
    for (int row = 0; row < 64; ++row) {
      for (int x = 0; x < width; ++x) ASSERT_EQ(mirrored.Y(x, row), src.Y(width - 1 - x, row)) << x << "," << row;
      for (int x = 0; x < width; x += 2) {
        // Chroma pairs move as a unit: the pair at x lands at width-2-x, so Cb and Cr keep their
        // order instead of being swapped.
        ASSERT_EQ(mirrored.Cb(x, row), src.Cb(width - 2 - x, row)) << x << "," << row;
        ASSERT_EQ(mirrored.Cr(x, row), src.Cr(width - 2 - x, row)) << x << "," << row;
      }
    }
    // An equal-size Scale with the flag true must give the same bytes as Mirror.
    EXPECT_EQ(std::memcmp(mirrored.y(), scaled.y(), static_cast<size_t>(width) * 64 * 3 / 2), 0);
    EXPECT_TRUE(scaler.Close());
  }
}

TEST_F(G2dScaleTest, FullHdScalesToTheAlgorithmSize) {
  IonImage src(1920, 1080);
  IonImage dst(1280, 720);
  src.Gradient();
  G2dScale scaler;
  ASSERT_TRUE(scaler.Open());
  scaler.Scale(src.buffer.phys, dst.buffer.phys, false, 1920, 1080, 1280, 720);
  int worst = 0;
  for (int row = 0; row < 720; row += 7) {
    for (int x = 0; x < 1280; x += 5) {
      // The 3/2 ratio means destination column x reads source column x*3/2; e.g. x=640 reads 960,
      // which gives 16 + 960*219/1920 = 125. The tolerance of 2 allows for filtering.
      const int expectedY = 16 + (x * 3 / 2) * 219 / 1920;
      worst = std::max(worst, std::abs(dst.Y(x, row) - expectedY));
    }
  }
  EXPECT_LE(worst, 2);
  // The chroma plane lies at Y + width x height of the destination.
  for (int row = 0; row < 720; row += 14) {
    for (int x = 0; x < 1280; x += 10) {
      // dst.Cb and dst.Cr index from 1280*720, the destination's own size, not the source's.
      EXPECT_NEAR(dst.Cb(x, row), 16 + (row * 3 / 2) * 224 / 1080, 3) << x << "," << row;
      EXPECT_NEAR(dst.Cr(x, row), 240 - (x * 3 / 2) * 224 / 1920, 3) << x << "," << row;
    }
  }
}

TEST_F(G2dScaleTest, DestinationSmallerThanStatedIsRefused) {
  IonImage src(640, 360);
  src.Noise(3);
  // Room for a 320x180 image only, while the request states 640x360.
  IonImage small(320, 180);
  IonImage after(320, 180);
  // Known fill bytes make any stray write by the engine show up.
  std::memset(small.y(), 0x11, small.buffer.length);
  std::memset(after.y(), 0x22, after.buffer.length);
  G2dScale scaler;
  ASSERT_TRUE(scaler.Open());
  StdoutCapture console;
  // Both requests state 640x360 against a buffer only big enough for 320x180.
  scaler.Mirror(src.buffer.phys, small.buffer.phys, 640, 360, 640, 360);
  scaler.Scale(src.buffer.phys, small.buffer.phys, false, 640, 360, 640, 360);
  // Each refusal prints its request code with the result -1.
  EXPECT_NE(console.Text().find("G2D Flag 80 fail -1\n"), std::string::npos);
  EXPECT_NE(console.Text().find("G2D Flag 82 fail -1\n"), std::string::npos);
  for (uint32_t i = 0; i < small.buffer.length; ++i) ASSERT_EQ(small.y()[i], 0x11);
  // The buffer allocated next is untouched as well, so nothing was written past the small one.
  for (uint32_t i = 0; i < after.buffer.length; ++i) ASSERT_EQ(after.y()[i], 0x22);
}

}  // namespace
