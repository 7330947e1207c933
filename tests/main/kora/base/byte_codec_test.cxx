/*
 * Checks the byte codec's checksums against the standard check values of "123456789" and small
 * hand-worked inputs, its little- and big-endian put/get pairs, and BCD conversion. It also checks
 * the bounded ByteReader and ByteWriter. Both follow one rule: an access that does not fit sets a
 * failed state that later calls keep. After that, reads return 0 and writes leave the buffer as it
 * was.
 */
#include "main/kora/base/byte_codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "main/kora/base/byte_reader.h"
#include "main/kora/base/byte_writer.h"

namespace {

constexpr char kCheck[] = "123456789";

TEST(ByteCodecTest, ChecksumsOfTheStandardCheckString) {
  const size_t n = std::strlen(kCheck);
  EXPECT_EQ(bytecodec::Crc16CcittFalse(kCheck, n), 0x29B1);
  EXPECT_EQ(bytecodec::Crc16Xmodem(kCheck, n), 0x31C3);
  EXPECT_EQ(bytecodec::Crc16Kermit(kCheck, n), 0x2189);
  EXPECT_EQ(bytecodec::Crc16Modbus(kCheck, n), 0x4B37);
  EXPECT_EQ(bytecodec::Crc16Arc(kCheck, n), 0xBB3D);
  EXPECT_EQ(bytecodec::Crc32(kCheck, n), 0xCBF43926u);
  // The third argument continues a running CRC, so chaining "12345" and then "6789" gives the same
  // value as one pass over all nine bytes.
  EXPECT_EQ(bytecodec::Crc32("6789", 4, bytecodec::Crc32("12345", 5)), 0xCBF43926u);
  EXPECT_EQ(bytecodec::Fletcher16("abcde", 5), 0xC8F0);
  EXPECT_EQ(bytecodec::Fletcher16("abcdef", 6), 0x2057);
  // The explicit length takes in the NUL: 97 + 98 + 99 + 0 = 294 = 0x126, and only the low byte
  // 0x26 is kept.
  EXPECT_EQ(bytecodec::Sum8("abc\0", 4), 0x26);
  // Matches a byte sum kept to 16 bits: 255 + 255 + 2 = 512 = 0x0200.
  EXPECT_EQ(bytecodec::Sum16("\xff\xff\x02", 3), 0x0200);
  // 0x0f ^ 0xf0 = 0xff, then 0xff ^ 0x01 = 0xfe.
  EXPECT_EQ(bytecodec::Xor8("\x0f\xf0\x01", 3), 0xFE);
}

TEST(ByteCodecTest, EndianRoundTrips) {
  uint8_t buffer[8];
  bytecodec::PutLe32(buffer, 0x11223344);
  // Little-endian stores the lowest byte 0x44 first; the big-endian form below stores 0x11 first.
  EXPECT_EQ(buffer[0], 0x44);
  EXPECT_EQ(bytecodec::GetLe32(buffer), 0x11223344u);
  bytecodec::PutBe32(buffer, 0x11223344);
  EXPECT_EQ(buffer[0], 0x11);
  EXPECT_EQ(bytecodec::GetBe32(buffer), 0x11223344u);
  bytecodec::PutLe64(buffer, 0x0102030405060708ull);
  EXPECT_EQ(bytecodec::GetLe64(buffer), 0x0102030405060708ull);
  bytecodec::PutBe64(buffer, 0x0102030405060708ull);
  EXPECT_EQ(buffer[7], 0x08);
  EXPECT_EQ(bytecodec::GetBe64(buffer), 0x0102030405060708ull);
  bytecodec::PutBe16(buffer, 0xA1B2);
  EXPECT_EQ(bytecodec::GetBe16(buffer), 0xA1B2);
  bytecodec::PutLe16(buffer, 0xA1B2);
  EXPECT_EQ(bytecodec::GetLe16(buffer), 0xA1B2);
}

TEST(ByteCodecTest, Bcd) {
  // Each decimal digit goes into one nibble, so 59 becomes 0x59 and 0 stays 0x00.
  EXPECT_EQ(bytecodec::ToBcd(59), 0x59);
  EXPECT_EQ(bytecodec::FromBcd(0x59), 59);
  EXPECT_EQ(bytecodec::ToBcd(0), 0x00);
}

TEST(ByteReaderTest, ShortFrameFailsWithoutReadingPast) {
  const uint8_t frame[] = {0x55, 0xAA, 0x34, 0x12, 0x01};
  ByteReader reader(frame, sizeof(frame));
  EXPECT_EQ(reader.Be16(), 0x55AA);
  EXPECT_EQ(reader.Le16(), 0x1234);
  EXPECT_TRUE(reader.ok());
  // Le32 needs four bytes but only one is left, so it returns 0 and fails without reading that
  // byte. The following U8 also returns 0 even though the byte remains.
  EXPECT_EQ(reader.Le32(), 0u);  // only one byte left
  EXPECT_FALSE(reader.ok());
  EXPECT_EQ(reader.U8(), 0);  // stays failed
}

TEST(ByteWriterTest, OverlongWriteIsDropped) {
  uint8_t frame[5] = {};
  ByteWriter writer(frame, sizeof(frame));
  writer.U8(0x55);
  writer.Le32(0x04030201);
  EXPECT_TRUE(writer.ok());
  // U8 and Le32 have used all five bytes, so this two-byte write fails and leaves the frame
  // exactly as compared below.
  writer.Le16(0xFFFF);
  EXPECT_FALSE(writer.ok());
  const uint8_t expected[] = {0x55, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(std::memcmp(frame, expected, sizeof(frame)), 0);
}

}  // namespace
