// The firmware image check: sparse images made by img2simg expand to what
// simg2img gives and carry their version in the header; a corrupt sparse
// image, a header that is no JSON or has no zero byte, or lacks a version,
// is refused; the transfer blocks byte for byte.
#include "fompkg/micom_firmware.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sparse/sparse.h>
#include <unistd.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/read_host_file.h"
#include "tests/support/test_root.h"

namespace fompkg {
namespace {

using Bytes = std::vector<uint8_t>;

class MicomFirmwareTest : public ::testing::Test {
 protected:
  // A raw image: the header text, zero-padded to 1024 bytes, then two
  // halves of random firmware.
  Bytes RawImage(const std::string& header) {
    Bytes image(header.begin(), header.end());
    image.resize(MicomFirmware::kHeaderSize, 0);
    std::mt19937 random(7);
    for (size_t i = 0; i < 2 * MicomFirmware::kImageSize; ++i) image.push_back(static_cast<uint8_t>(random()));
    return image;
  }
  // img2simg of `raw`; the sparse file's path.
  std::string Sparse(const Bytes& raw) {
    const std::string rawPath = dir + "/raw.img";
    std::ofstream(rawPath, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), raw.size());
    const std::string sparse = dir + "/kora22.sparse";
    EXPECT_EQ(std::system(("img2simg '" + rawPath + "' '" + sparse + "' > /dev/null").c_str()), 0);
    return sparse;
  }

  TestRoot root;
  const std::string dir = root.Path("/tmp");
};

TEST_F(MicomFirmwareTest, ExpansionEqualsSimg2img) {
  const Bytes raw = RawImage("{\"major\":\"1\",\"minor\":\"5\"}");
  const std::string sparse = Sparse(raw);
  const std::string image = dir + "/out.sparse.atm32";
  ASSERT_TRUE(MicomFirmware::Expand(sparse, image));
  ASSERT_EQ(std::system(("simg2img '" + sparse + "' '" + dir + "/reference' > /dev/null").c_str()), 0);
  const std::string expanded = ReadHostFile(image);
  const std::string reference = ReadHostFile(dir + "/reference");
  EXPECT_EQ(expanded.size(), reference.size());
  EXPECT_TRUE(expanded == reference);
  // The raw image, padded by img2simg to its 4096-byte blocks.
  ASSERT_GE(expanded.size(), raw.size());
  EXPECT_TRUE(expanded.compare(0, raw.size(), std::string(raw.begin(), raw.end())) == 0);
  EXPECT_EQ(expanded.find_first_not_of('\0', raw.size()), std::string::npos);
  EXPECT_EQ(std::filesystem::status(image).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0664) & ~std::filesystem::perms(umask(0) & 0777));
}

TEST_F(MicomFirmwareTest, CorruptOrMissingSparseImagesAreRefused) {
  // A sparse image with a CRC chunk (as libsparse writes it with its CRC on),
  // one of its data bytes changed: only the CRC tells.
  const Bytes raw = RawImage("{\"major\":\"1\",\"minor\":\"5\"}");
  const std::string rawPath = dir + "/raw.img";
  std::ofstream(rawPath, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), raw.size());
  const std::string sparse = dir + "/crc.sparse";
  {
    const int in = open(rawPath.c_str(), O_RDONLY);
    const int out = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    sparse_file* file = sparse_file_new(4096, raw.size());
    ASSERT_EQ(sparse_file_read(file, in, false, false), 0);
    ASSERT_EQ(sparse_file_write(file, out, false, true, true), 0);
    sparse_file_destroy(file);
    close(in);
    close(out);
  }
  ASSERT_TRUE(MicomFirmware::Expand(sparse, dir + "/out"));
  std::string bytes = ReadHostFile(sparse);
  bytes[bytes.size() / 2] ^= 0x5A;
  std::ofstream(sparse, std::ios::binary) << bytes;
  EXPECT_FALSE(MicomFirmware::Expand(sparse, dir + "/out"));

  EXPECT_FALSE(MicomFirmware::Expand(dir + "/none", dir + "/out"));
  std::ofstream(dir + "/plain") << "not a sparse image";
  EXPECT_FALSE(MicomFirmware::Expand(dir + "/plain", dir + "/out"));
  EXPECT_FALSE(MicomFirmware::Expand(sparse, dir + "/no/such/folder/out"));
}

// Sparse headers libsparse would trust: a zero or odd block size (a
// division by zero inside its import), a block size beyond 2 GiB (its
// import allocates a block, the size taken as negative: an allocation of
// nearly 2^64 bytes, found by the fuzz target) and an image claiming far
// more than the firmware's size (it would fill /tmp) are refused before the
// import.
TEST_F(MicomFirmwareTest, HostileSparseHeadersAreRefused) {
  struct Case {
    const char* name;
    uint32_t blockSize;
    uint32_t blocks;
  };
  const Case cases[] = {
      {"zero block size", 0, 10},
      {"block size not a multiple of 4", 6, 10},
      {"image of 4 GiB", 4096, 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file;
    auto put = [&file](uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) file.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    // File header: magic, version 1.0, header sizes, block size, blocks,
    // one chunk, no checksum; then one raw chunk of one block of 4 bytes.
    put(0xED26FF3A, 4), put(1, 2), put(0, 2), put(28, 2), put(12, 2);
    put(c.blockSize, 4), put(c.blocks, 4), put(1, 4), put(0, 4);
    put(0xCAC1, 2), put(0, 2), put(1, 4), put(16, 4), put(0x64636261, 4);
    const std::string sparse = dir + "/hostile.sparse";
    std::ofstream(sparse, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    EXPECT_FALSE(MicomFirmware::Expand(sparse, dir + "/out"));
  }
  // The fuzz target's find: block size 0xB928BE00, no blocks, no chunks,
  // odd header sizes.
  const Bytes found = {0x3a, 0xff, 0x26, 0xed, 0x01, 0x00, 0x00, 0x6e, 0x00, 0xb0, 0xff, 0x7f,
                       0x00, 0xbe, 0x28, 0xb9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x1c, 0x00, 0x0c, 0x27, 0x00, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x64};
  const std::string sparse = dir + "/found.sparse";
  std::ofstream(sparse, std::ios::binary).write(reinterpret_cast<const char*>(found.data()), found.size());
  EXPECT_FALSE(MicomFirmware::Expand(sparse, dir + "/out"));
}

TEST_F(MicomFirmwareTest, HeaderVersions) {
  struct Case {
    std::string text;
    bool valid;
    int major;
    int minor;
  };
  const Case cases[] = {
      {std::string("{\"major\":\"1\",\"minor\":\"5\"}\0", 26), true, 1, 5},
      {std::string("{\"minor\":\"10\",\"major\":\"2\",\"build\":7}\0", 37), true, 2, 10},
      {std::string("{\"major\":1,\"minor\":\"5\"}\0", 24), false, 0, 0},      // a number, not a string
      {std::string("{\"major\":\"1\"}\0", 14), false, 0, 0},                  // no minor
      {std::string("{\"major\":\"-1\",\"minor\":\"5\"}\0", 27), false, 0, 0}, // not digits
      {std::string("{\"major\":\"1\",\"minor\":\"5\"", 24), false, 0, 0},     // no zero byte, cut JSON
      {std::string("{\"major\":\"1\",\"minor\":\"5\"}", 25), false, 0, 0},    // no zero byte
      {std::string("[1,5]\0", 6), false, 0, 0},
      {std::string("\0", 1), false, 0, 0},
  };
  for (const Case& c : cases) {
    const auto version = MicomFirmware::ParseHeader(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
    ASSERT_EQ(version.has_value(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(version->major, c.major) << c.text;
      EXPECT_EQ(version->minor, c.minor) << c.text;
    }
  }
}

TEST_F(MicomFirmwareTest, NewerThanTheMicroController) {
  const FirmwareVersion v15{1, 5};
  EXPECT_TRUE(MicomFirmware::Newer(v15, 0x0104));
  EXPECT_TRUE(MicomFirmware::Newer(v15, 0x0006));
  EXPECT_FALSE(MicomFirmware::Newer(v15, 0x0105));
  EXPECT_FALSE(MicomFirmware::Newer(v15, 0x0200));
}

TEST_F(MicomFirmwareTest, BlocksByteForByte) {
  const MicomFirmware::Block header = MicomFirmware::HeaderBlock();
  EXPECT_EQ(Bytes(header.begin(), header.begin() + 7), (Bytes{0x02, 0x00, 0xFF, 0x01, 0x90, 0x00, 0x00}));
  EXPECT_EQ(header.back(), '_');

  Bytes data(MicomFirmware::kDataSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  const MicomFirmware::Block block = MicomFirmware::DataBlock(7, data.data());
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 3), (Bytes{0x02, 0x07, 0xF8}));
  EXPECT_EQ(Bytes(block.begin() + 3, block.begin() + 1027), data);
  // Sum of 0..255 four times: 130560 = 0x1FE00, kept to 16 bits.
  EXPECT_EQ(Bytes(block.begin() + 1027, block.end()), (Bytes{0xFE, 0x00, '_'}));

  const MicomFirmware::Block finish = MicomFirmware::FinishBlock(101);
  EXPECT_EQ(Bytes(finish.begin(), finish.begin() + 4), (Bytes{0x04, 0x65, 0x9A, 0x00}));
  EXPECT_EQ(finish.back(), '_');
}

TEST_F(MicomFirmwareTest, BlockOffsetsByFirmwarePosition) {
  EXPECT_EQ(MicomFirmware::BlockOffset(20, 1), 1024);
  EXPECT_EQ(MicomFirmware::BlockOffset(20, 100), 102400);
  EXPECT_EQ(MicomFirmware::BlockOffset(10, 1), 101 * 1024);
  EXPECT_EQ(MicomFirmware::BlockOffset(10, 100), 200 * 1024);
  EXPECT_FALSE(MicomFirmware::BlockOffset(30, 1).has_value());
  EXPECT_FALSE(MicomFirmware::BlockOffset(20, 0).has_value());
  EXPECT_FALSE(MicomFirmware::BlockOffset(20, 101).has_value());
}

}  // namespace
}  // namespace fompkg
