// The repair block's codec: bytes as the card holds them, and which blocks
// are trusted.
#include "main/kora/record/file_repair_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "main/kora/base/byte_codec.h"

namespace {

// Tests the repair block's codec. Sample fills a record, Encoded writes it into a fresh block of
// kBlockSize bytes, and Reseal recomputes the CRC after a test alters the block. The first test
// pins each field to its byte offset and checks that Decode reads the record back. The second test
// alters blocks and expects Decode to reject every case except the as-written block and a name
// with dots inside it.
_file_repair_info Sample() {
  _file_repair_info info{};
  std::strcpy(info.name, "20250101_120000_NOR.mp4");
  info.start = 1735732800;
  info.size = 41943040;
  info.complete = 1;
  std::strcpy(info.path, "/mnt/sdcard/NOR");
  info.share = 73;
  info.slot = 7;
  std::strcpy(info.cid, "0353445345313647800a1b2c3d00e4f5");
  return info;
}

// The vector starts zero-filled, so any byte Encode does not write stays zero.
std::vector<uint8_t> Encoded(const _file_repair_info& info) {
  std::vector<uint8_t> block(_file_repair_info::kBlockSize);
  info.Encode(block.data());
  return block;
}

// The CRC of every byte before kCrcOffset goes back into place, so an altered block passes its
// checksum and Decode has to reject it on its fields alone.
void Reseal(std::vector<uint8_t>& block) {
  bytecodec::PutLe32(block.data() + _file_repair_info::kCrcOffset,
                     bytecodec::Crc32(block.data(), _file_repair_info::kCrcOffset));
}

TEST(FileRepairInfoTest, FieldsSitAtTheirOffsets) {
  const std::vector<uint8_t> block = Encoded(Sample());
  EXPECT_STREQ(reinterpret_cast<const char*>(block.data()), "20250101_120000_NOR.mp4");
  EXPECT_EQ(bytecodec::GetLe32(block.data() + 128), 1735732800u);
  EXPECT_EQ(bytecodec::GetLe32(block.data() + 132), 41943040u);
  EXPECT_EQ(block[136], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(block.data() + 140), "/mnt/sdcard/NOR");
  EXPECT_EQ(bytecodec::GetLe64(block.data() + 268), 0x4052400000000000ULL);  // 73.0
  EXPECT_EQ(bytecodec::GetLe32(block.data() + 276), 7u);
  EXPECT_STREQ(reinterpret_cast<const char*>(block.data() + 280), "0353445345313647800a1b2c3d00e4f5");
  // The CID field takes 33 bytes from 280 and so ends at 312, which leaves only zero padding from
  // 313 up to the CRC.
  for (size_t i = 313; i < _file_repair_info::kCrcOffset; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_EQ(bytecodec::GetLe32(block.data() + 65532), bytecodec::Crc32(block.data(), 65532));

  _file_repair_info back;
  ASSERT_TRUE(_file_repair_info::Decode(block.data(), block.size(), &back));
  EXPECT_STREQ(back.name, "20250101_120000_NOR.mp4");
  EXPECT_EQ(back.start, 1735732800u);
  EXPECT_EQ(back.share, 73);
  EXPECT_EQ(back.slot, 7u);
  EXPECT_STREQ(back.cid, "0353445345313647800a1b2c3d00e4f5");
}

struct BlockCase {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> change;  // before resealing
  // When true, the change gets a fresh CRC, so the field checks decide rather than the checksum.
  bool reseal;
  bool valid;
};

TEST(FileRepairInfoTest, OnlyWholeSealedBlocksWithPlainNamesAreTrusted) {
  // Clears all 128 name bytes and copies the text without its NUL; the zeroed tail ends the name,
  // so "" gives an all-zero name.
  const auto name = [](const char* text) {
    return [text](std::vector<uint8_t>& block) {
      std::memset(block.data(), 0, 128);
      std::memcpy(block.data(), text, std::strlen(text));
    };
  };
  // The first three cases keep the stored CRC, so only the checksum can catch them; "a..b.mp4" is
  // valid while "." and ".." alone are not.
  const BlockCase cases[] = {
      {"as written", [](std::vector<uint8_t>&) {}, false, true},
      {"one bit flipped", [](std::vector<uint8_t>& b) { b[200] ^= 1; }, false, false},
      {"all zero", [](std::vector<uint8_t>& b) { std::fill(b.begin(), b.end(), 0); }, false, false},
      {"name into another folder", name("../EVT/x"), true, false},
      {"absolute name", name("/etc/passwd"), true, false},
      {"dot", name("."), true, false},
      {"dot dot", name(".."), true, false},
      {"empty name", name(""), true, false},
      {"name without its NUL", [](std::vector<uint8_t>& b) { std::memset(b.data(), 'a', 128); }, true, false},
      {"path without its NUL", [](std::vector<uint8_t>& b) { std::memset(b.data() + 140, 'p', 128); }, true, false},
      {"CID without its NUL", [](std::vector<uint8_t>& b) { std::memset(b.data() + 280, 'c', 33); }, true, false},
      {"dots inside a name", name("a..b.mp4"), true, true},
  };
  for (const BlockCase& c : cases) {
    std::vector<uint8_t> block = Encoded(Sample());
    c.change(block);
    if (c.reseal) Reseal(block);
    _file_repair_info info;
    EXPECT_EQ(_file_repair_info::Decode(block.data(), block.size(), &info), c.valid) << c.what;
    // A refused block must leave the name empty.
    if (!c.valid) {
      EXPECT_EQ(info.name[0], '\0') << c.what;
    }
  }
  const std::vector<uint8_t> block = Encoded(Sample());
  _file_repair_info info;
  // One byte short of a block: Decode must refuse a partial read even when the block it came from
  // is valid.
  EXPECT_FALSE(_file_repair_info::Decode(block.data(), block.size() - 1, &info)) << "a short read";
}

}  // namespace
