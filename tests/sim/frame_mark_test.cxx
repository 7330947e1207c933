/*
 * Checks FrameMark, which paints a mark of state bits and two numbers as two rows of black and
 * white cells into an NV12 picture and reads it back from the luma. The first test paints onto the
 * test pattern at 720p and 1080p and passes it through the G2D scaler as the driver camera does.
 * It then expects the same mark back at 1280x720, mirrored or scaled. The second shows any flipped
 * cell spoils decoding, even in a pair that keeps the mark symmetric. The last checks cell size
 * and the names of the state bits.
 */
#include "sim/common/frame_mark.h"

#include <gtest/gtest.h>

#include <vector>

#include "main/kora/device/g2d_scale.h"
#include "main/kora/device/kora_ion.h"
#include "sim/camera/pattern_source.h"
#include "tests/support/test_root.h"

namespace {

// An NV12 picture of the test pattern in an ION buffer.
class Picture {
 public:
  Picture(int width, int height) : width(width), height(height) {
    // EXPECT, not ASSERT: a failed allocation is reported and the test goes on.
    EXPECT_TRUE(kora_ion_new(&buffer));
    // Room for NV12: 1280x720 takes 1382400 bytes, luma first, chroma after width*height bytes.
    EXPECT_TRUE(kora_ion_mem_alloc(&buffer, static_cast<uint32_t>(width * height * 3 / 2)));
  }
  ~Picture() { kora_ion_free(&buffer); }
  uint8_t* luma() const { return static_cast<uint8_t*>(buffer.virt); }
  uint8_t* chroma() const { return luma() + width * height; }
  void Pattern() const {
    PatternSource source(width, height);
    // The pattern goes into the luma only.
    source.Render(luma());
  }
  // Turns the cell's 1 into 0 or its 0 into 1.
  void FlipCell(int row, int cell) const {
    // The cell side is width/80, 16 at 1280. Row r spans luma rows (2+r)c to (3+r)c and cell k
    // spans columns (8+k)c to (9+k)c; row 0, cell 5 at 1280 is y 32 to 47, x 208 to 223.
    const int c = width / 80;
    for (int y = (2 + row) * c; y < (3 + row) * c; ++y) {
      for (int x = (8 + cell) * c; x < (9 + cell) * c; ++x) {
        uint8_t& value = luma()[y * width + x];
        value = value == FrameMark::kOne ? FrameMark::kZero : FrameMark::kOne;
      }
    }
  }

  int width;
  int height;
  kora_ion_buffer buffer;
};

const FrameMarkData kMarks[] = {
    {0, 0, 0},
    {0x0FFF, 255, 65535},
    {1u << FrameMark::kEyesClosed, 3, 1234},
    {(1u << FrameMark::kPhone) | (1u << FrameMark::kLowScore) | (1u << FrameMark::kFaceAttr1), 1, 42},
};

TEST(FrameMarkTest, SurvivesTheCameraPathToTheAlgorithm) {
  TestRoot root;
  G2dScale scaler;
  ASSERT_TRUE(scaler.Open());
  Picture out(1280, 720);
  for (const FrameMarkData& mark : kMarks) {
    for (int width : {1280, 1920}) {
      // 16:9 heights: 1280 gives 720, 1920 gives 1080.
      const int height = width * 9 / 16;
      Picture source(width, height);
      source.Pattern();
      ASSERT_TRUE(FrameMark::Paint(source.luma(), source.chroma(), width, height, mark));
      // What the driver camera does: 720p mirrored, 1080p scaled.
      if (width == 1280) {
        scaler.Mirror(source.buffer.phys, out.buffer.phys, width, height, 1280, 720);
      } else {
        scaler.Scale(source.buffer.phys, out.buffer.phys, false, width, height, 1280, 720);
      }
      const auto decoded = FrameMark::Decode(out.luma(), 1280, 720);
      ASSERT_TRUE(decoded.has_value()) << width << " state " << mark.state;
      // The mirrored picture decodes to the same mark as the scaled one.
      EXPECT_EQ(*decoded, mark) << width;
      // Neutral chroma under the mark.
      EXPECT_NEAR(out.chroma()[(2 * 16 / 2 + 4) * 1280 + 8 * 16 + 200], 128, 2);
    }
  }
}

TEST(FrameMarkTest, NoMarkUnlessEveryCheckHolds) {
  TestRoot root;
  Picture picture(1280, 720);
  picture.Pattern();
  // The plain pattern holds no mark.
  EXPECT_FALSE(FrameMark::Decode(picture.luma(), 1280, 720).has_value());  // the plain pattern

  const FrameMarkData mark{1u << FrameMark::kDistracted, 2, 777};
  // First, middle and last cells of each row; 63 - cell is the mirror cell, e.g. 5 and 58.
  for (int cell : {0, 5, 31, 40, 63}) {
    for (int row : {0, 1}) {
      picture.Pattern();
      FrameMark::Paint(picture.luma(), picture.chroma(), 1280, 720, mark);
      picture.FlipCell(row, cell);
      EXPECT_FALSE(FrameMark::Decode(picture.luma(), 1280, 720).has_value()) << row << "/" << cell;
      // Both halves flipped: a palindrome again, but the CRC no longer fits.
      picture.FlipCell(row, 63 - cell);
      EXPECT_FALSE(FrameMark::Decode(picture.luma(), 1280, 720).has_value()) << row << "/" << cell;
    }
  }
  picture.Pattern();
  FrameMark::Paint(picture.luma(), picture.chroma(), 1280, 720, mark);
  // Painted again over the pattern, the mark decodes once more.
  EXPECT_EQ(FrameMark::Decode(picture.luma(), 1280, 720), mark);
}

TEST(FrameMarkTest, GeometryAndNames) {
  // width/80 for the sizes shown; 0 when the picture is too narrow or too low, and a 100 by 100
  // picture is refused by both Paint and Decode.
  EXPECT_EQ(FrameMark::CellSide(1280, 720), 16);
  EXPECT_EQ(FrameMark::CellSide(1920, 1080), 24);
  EXPECT_EQ(FrameMark::CellSide(720, 480), 9);
  EXPECT_EQ(FrameMark::CellSide(159, 720), 0);
  EXPECT_EQ(FrameMark::CellSide(1280, 63), 0);
  std::vector<uint8_t> tiny(100 * 100);
  EXPECT_FALSE(FrameMark::Paint(tiny.data(), nullptr, 100, 100, {}));
  EXPECT_FALSE(FrameMark::Decode(tiny.data(), 100, 100).has_value());

  const char* names[] = {"absent",      "eyes_closed",  "distracted", "yawning",    "phone",      "smoking",
                         "no_seatbelt", "lens_covered", "head_down",  "face_attr0", "face_attr1", "low_score"};
  // The names are in bit order, twelve of them; BitOfName and NameOfBit turn each into the other,
  // and an unknown name gives -1.
  for (int bit = 0; bit < FrameMark::kStateBits; ++bit) {
    EXPECT_EQ(FrameMark::BitOfName(names[bit]), bit);
    EXPECT_STREQ(FrameMark::NameOfBit(bit), names[bit]);
  }
  EXPECT_EQ(FrameMark::BitOfName("asleep"), -1);
}

}  // namespace
