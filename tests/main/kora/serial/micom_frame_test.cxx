// The micro-controller frame: golden frames as the micro-controller expects
// them, and the reader's steps through streams that start anywhere.
#include "main/kora/serial/micom_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/kora/serial/micom_frame_reader.h"

namespace {

// Formats bytes as upper-case two-digit hex joined by single spaces. `two` holds an optional
// space, two digits and the terminator. For example, {0x55, 0xAA} becomes "55 AA".
std::string Hex(const uint8_t* bytes, size_t size) {
  std::string text;
  char two[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof(two), "%s%02X", i == 0 ? "" : " ", bytes[i]);
    text += two;
  }
  return text;
}

std::string Hex(const MicomFrame::Bytes& frame) { return Hex(frame.data(), frame.size()); }

// A frame is 17 bytes: head 55 AA, the id at byte 2, twelve payload bytes at 3 to 14, a checksum
// at 15 and the trailer 0F at 16. The checksum is the low byte of the sum of bytes 0 to 14. For
// the version request, 0x55 + 0xAA + 0x0D = 0x10C, so the checksum is 0C.
TEST(MicomFrameTest, FramesAreBuiltAsTheMicroControllerReadsThem) {
  struct Case {
    const char* name;
    MicomFrame::Bytes frame;
    const char* bytes;
  };
  const uint8_t on = 1;
  const Case cases[] = {
      {"version request", MicomFrame::Make(kMicomVersion),
       "55 AA 0D 00 00 00 00 00 00 00 00 00 00 00 00 0C 0F"},
      {"keep-alive", MicomFrame::WithPayload(kMicomKeepAlive, &on, 1),
       "55 AA 0B 01 00 00 00 00 00 00 00 00 00 00 00 0B 0F"},
      {"CAN baud rate 500000", MicomFrame::WithWord(kMicomCanBaudRate, 500000),
       "55 AA 06 00 07 A1 20 00 00 00 00 00 00 00 00 CD 0F"},
      {"speed source, turn signals from CAN", MicomFrame::WithByteAndWord(kMicomSpeedSource, 2, 0x316),
       "55 AA 03 02 00 00 03 16 00 00 00 00 00 00 00 1D 0F"},
      {"speed source, factory", MicomFrame::WithByteAndWord(kMicomSpeedSource, 1, 0x316),
       "55 AA 03 01 00 00 03 16 00 00 00 00 00 00 00 1C 0F"},
      {"super-capacitor request", MicomFrame::Make(kMicomSuperCap),
       "55 AA 10 00 00 00 00 00 00 00 00 00 00 00 00 0F 0F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.frame), c.bytes) << c.name;
    EXPECT_TRUE(MicomFrame::IsValid(c.frame.data(), c.frame.size())) << c.name;
  }
  // Over-long payloads are cut at the twelve payload bytes.
  const uint8_t many[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  // A 20-byte payload keeps only its first twelve bytes. Byte 14, the last payload byte, therefore
  // holds 12.
  const MicomFrame::Bytes full = MicomFrame::WithPayload(0x21, many, sizeof(many));
  EXPECT_EQ(full[14], 12);
  EXPECT_TRUE(MicomFrame::IsValid(full.data(), full.size()));
}

TEST(MicomFrameTest, AFrameIsValidOnlyWithHeadTrailerAndSum) {
  const MicomFrame::Bytes good = MicomFrame::WithWord(kMicomVersion, 0x01020000);
  struct Case {
    size_t at;
    uint8_t value;
  };
  // Each case breaks one byte: a head byte, the checksum, the trailer, or a payload byte whose sum
  // is left stale.
  for (const Case& c : {Case{0, 0x54}, Case{1, 0xAB}, Case{15, 0x00}, Case{16, 0x0E}, Case{5, 0x99}}) {
    MicomFrame::Bytes bad = good;
    bad[c.at] = c.value;
    EXPECT_FALSE(MicomFrame::IsValid(bad.data(), bad.size())) << "byte " << c.at;
  }
  EXPECT_FALSE(MicomFrame::IsValid(good.data(), 16));
  EXPECT_FALSE(MicomFrame::IsValid(nullptr, 17));
  // Word reads four big-endian bytes at the given offset. At 13 they would span bytes 13 to 16, so
  // the result is 0.
  EXPECT_EQ(MicomFrame::Word(good.data(), 3), 0x01020000u);
  EXPECT_EQ(MicomFrame::Word(good.data(), 13), 0u);  // would reach the checksum
}

// Feeds a stream to a reader in the steps it asks for; the frames it found.
std::vector<MicomFrame::Bytes> Frames(MicomFrameReader& reader, const std::vector<uint8_t>& stream) {
  // Each step feeds exactly the size the reader last asked for. A tail shorter than the next step
  // is never fed.
  std::vector<MicomFrame::Bytes> frames;
  size_t at = 0;
  unsigned next = reader.NextSize();
  while (at + next <= stream.size()) {
    bool frame = false;
    const unsigned size = next;
    next = reader.Feed(stream.data() + at, size, &frame);
    // When the reader reports a frame, the bytes of that step are kept as the frame.
    if (frame) {
      MicomFrame::Bytes copy;
      std::copy(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + size), copy.begin());
      frames.push_back(copy);
    }
    at += size;
  }
  return frames;
}

std::vector<uint8_t> Join(const std::vector<MicomFrame::Bytes>& frames, size_t skip = 0) {
  std::vector<uint8_t> stream;
  for (const MicomFrame::Bytes& frame : frames) stream.insert(stream.end(), frame.begin(), frame.end());
  // Dropping the first `skip` bytes makes the stream start mid-frame. `skip` must not exceed the
  // joined length.
  stream.erase(stream.begin(), stream.begin() + static_cast<long>(skip));
  return stream;
}

// A relayed CAN frame: id, CAN identifier, data.
MicomFrame::Bytes Relay(uint8_t id, uint32_t canId, std::vector<uint8_t> data) {
  // The payload holds the CAN identifier big-endian in bytes 0 to 3 and up to eight data bytes in
  // 4 to 11. Extra data is dropped. Data byte 6 thus lands at frame byte 13.
  uint8_t payload[12] = {};
  payload[0] = static_cast<uint8_t>(canId >> 24);
  payload[1] = static_cast<uint8_t>(canId >> 16);
  payload[2] = static_cast<uint8_t>(canId >> 8);
  payload[3] = static_cast<uint8_t>(canId);
  for (size_t i = 0; i < data.size() && i < 8; ++i) payload[4 + i] = data[i];
  return MicomFrame::WithPayload(id, payload, sizeof(payload));
}

TEST(MicomFrameReaderTest, TheReaderFindsItsStepFromAnywhere) {
  // A frame whose checksum is 0x0F: a trailer value met before the real one.
  const MicomFrame::Bytes trap = Relay(0x01, 0x316, {0, 0, 0, 0, 0, 0, 0xF6, 0});
  ASSERT_EQ(trap[15], 0x0F);
  const MicomFrame::Bytes speed = Relay(0x01, 0x316, {0, 0, 0, 0, 0, 0, 60, 0});
  struct Case {
    const char* name;
    MicomFrameReader::Step start;
    std::vector<uint8_t> stream;
    size_t found;  // frames found of the last five (speed) frames
  };
  std::vector<uint8_t> stray = Join({speed, speed, speed, speed, speed});
  // A single stray byte in front puts a reader that starts framed one byte out of step.
  stray.insert(stray.begin(), 0x42);
  const Case cases[] = {
      {"from the start, hunting", MicomFrameReader::Step::kHunting, Join({speed, speed, speed, speed, speed, speed}), 5},
      {"from mid-frame", MicomFrameReader::Step::kHunting, Join({speed, speed, speed, speed, speed, speed}, 7), 5},
      {"a checksum 0x0F first", MicomFrameReader::Step::kHunting, Join({trap, trap, speed, speed, speed, speed, speed}, 3),
       5},
      {"framed, a stray byte first", MicomFrameReader::Step::kFramed, stray, 4},
  };
  for (const Case& c : cases) {
    MicomFrameReader reader(c.start);
    const std::vector<MicomFrame::Bytes> frames = Frames(reader, c.stream);
    size_t speeds = 0;
    // Frame byte 13 is data byte 6, the speed, which is 60 only in the speed frames.
    for (const MicomFrame::Bytes& frame : frames) speeds += frame[13] == 60 ? 1 : 0;
    EXPECT_GE(speeds, c.found) << c.name;
    // Every case must end with the reader back in whole-frame steps.
    EXPECT_EQ(reader.step(), MicomFrameReader::Step::kFramed) << c.name;
  }
}

TEST(MicomFrameReaderTest, AReadOutOfStepHuntsAgainAndABadSumAloneDoesNot) {
  MicomFrame::Bytes frame = MicomFrame::Make(kMicomVersion);
  bool found = false;
  MicomFrameReader reader(MicomFrameReader::Step::kFramed);
  // A valid frame read framed asks for another 17 bytes.
  EXPECT_EQ(reader.Feed(frame.data(), 17, &found), 17u);
  EXPECT_TRUE(found);
  frame[15] ^= 1;
  // A bad checksum alone drops the frame but keeps 17-byte steps.
  EXPECT_EQ(reader.Feed(frame.data(), 17, &found), 17u);
  EXPECT_FALSE(found);
  // A zero-length read (after a line error) changes nothing.
  EXPECT_EQ(reader.Feed(frame.data(), 0, &found), 17u);
  frame[0] = 0x0F;
  // A broken head puts the reader out of step, so it asks for single bytes.
  EXPECT_EQ(reader.Feed(frame.data(), 17, &found), 1u);
  EXPECT_FALSE(found);
  const uint8_t trailer = 0x0F;
  // After one trailer byte while hunting, it asks for a whole frame again.
  EXPECT_EQ(reader.Feed(&trailer, 1, &found), 17u);
}

}  // namespace
