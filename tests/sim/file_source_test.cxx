/*
 * Checks FileSource, which plays a raw NV12 or a Y4M 4:2:0 file as a camera of fixed size. After
 * the last whole frame it goes back to the first, and it hands Y4M's separate Cb and Cr planes out
 * interleaved as NV12. It refuses, with an error, files whose size, header or format it cannot
 * play.
 */
#include "sim/camera/file_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_root.h"

namespace {

// A 32 by 16 frame: 512 luma bytes plus 256 chroma bytes, 768 in all.
constexpr int kWidth = 32;
constexpr int kHeight = 16;
constexpr size_t kPlane = kWidth * kHeight;

// A raw NV12 frame whose every byte tells its frame and plane.
std::string Nv12Frame(int frame) {
  std::string bytes(kPlane, static_cast<char>(10 + frame));
  // 128 interleaved chroma pairs, Cb 100+frame then Cr 200+frame.
  for (size_t i = 0; i < kPlane / 4; ++i) bytes += {static_cast<char>(100 + frame), static_cast<char>(200 + frame)};
  return bytes;
}

// The same picture as a Y4M frame (separate Cb and Cr planes).
std::string Y4mFrame(int frame) {
  return "FRAME\n" + std::string(kPlane, static_cast<char>(10 + frame)) +
         std::string(kPlane / 4, static_cast<char>(100 + frame)) +
         std::string(kPlane / 4, static_cast<char>(200 + frame));
}

// Checks the first and last luma bytes, the first Cb and Cr pair and the last chroma byte, a Cr at
// index 767.
void ExpectFrame(const std::vector<uint8_t>& image, int frame) {
  EXPECT_EQ(image[0], 10 + frame);
  EXPECT_EQ(image[kPlane - 1], 10 + frame);
  EXPECT_EQ(image[kPlane], 100 + frame);      // Cb
  EXPECT_EQ(image[kPlane + 1], 200 + frame);  // Cr
  EXPECT_EQ(image[kPlane * 3 / 2 - 1], 200 + frame);
}

TEST(FileSourceTest, RawAndY4mFilesPlayInALoop) {
  TestRoot root;
  const std::string raw = root.Path("/clip.nv12");
  const std::string y4m = root.Path("/clip.y4m");
  std::ofstream(raw, std::ios::binary) << Nv12Frame(0) << Nv12Frame(1) << Nv12Frame(2);
  // The last "FRAME\n" with only 10 bytes is a cut frame; the order 0, 1, 2, 0, 1 below shows it
  // is skipped and play loops after frame 2.
  std::ofstream(y4m, std::ios::binary) << "YUV4MPEG2 W32 H16 F30:1 Ip A1:1 C420jpeg XYSCSS=420JPEG\n"
                                       << Y4mFrame(0) << Y4mFrame(1) << Y4mFrame(2) << "FRAME\n"
                                       << std::string(10, 'x');  // a cut last frame
  for (const std::string& path : {raw, y4m}) {
    std::string error;
    auto source = FileSource::Open(path, kWidth, kHeight, &error);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_EQ(source->width(), kWidth);
    EXPECT_EQ(source->height(), kHeight);
    // Resize accepts only the file's own size.
    EXPECT_TRUE(source->Resize(kWidth, kHeight));
    EXPECT_FALSE(source->Resize(1280, 720));  // wrong size refused
    std::vector<uint8_t> image(kPlane * 3 / 2);
    for (int frame : {0, 1, 2, 0, 1}) {
      ASSERT_TRUE(source->Render(image.data()));
      ExpectFrame(image, frame);
    }
  }
}

TEST(FileSourceTest, RefusesFilesItCannotPlay) {
  TestRoot root;
  struct Case {
    const char* name;
    std::string content;
    int width;
    int height;
  } cases[] = {
      {"/short.nv12", std::string(100, 'a'), kWidth, kHeight},
      {"/odd.nv12", Nv12Frame(0), 31, 16},
      {"/head.y4m", "YUV4MPEG3 W32 H16\n" + Y4mFrame(0), 0, 0},
      {"/c444.y4m", "YUV4MPEG2 W32 H16 C444\n" + Y4mFrame(0), 0, 0},
      {"/interlaced.y4m", "YUV4MPEG2 W32 H16 It\n" + Y4mFrame(0), 0, 0},
      {"/huge.y4m", "YUV4MPEG2 W99999 H16\n" + Y4mFrame(0), 0, 0},
      {"/empty.y4m", "YUV4MPEG2 W32 H16\n", 0, 0},
      {"/nowidth.y4m", "YUV4MPEG2 Wabc H16\n" + Y4mFrame(0), 0, 0},
  };
  for (const Case& c : cases) {
    std::ofstream(root.Path(c.name), std::ios::binary) << c.content;
    std::string error;
    EXPECT_EQ(FileSource::Open(root.Path(c.name), c.width, c.height, &error), nullptr) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  std::string error;
  // A missing file is refused too.
  EXPECT_EQ(FileSource::Open(root.Path("/missing.nv12"), kWidth, kHeight, &error), nullptr);
}

}  // namespace
