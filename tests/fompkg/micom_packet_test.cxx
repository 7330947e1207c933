// The micro-controller's 'U' frames found in a byte stream, written whole and
// a byte at a time; the 'W' frames to it byte for byte.
#include "fompkg/micom_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fompkg {
namespace {

using Bytes = std::vector<uint8_t>;

// Frames in these tests come from the same FromMicom encoder the assembler must accept, so the
// expected bytes never need to be written out by hand.
Bytes UFrame(uint8_t type, const Bytes& payload) {
  return micom_packet::FromMicom(type, payload.data(), payload.size());
}

// Joins the parts in order, so that a damaged frame can sit directly before a good one in a single
// stream.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The frames the assembler finds in `stream`, fed a byte at a time (it has
// no other way in: whole writes arrive as bytes too).
std::vector<Bytes> Frames(const Bytes& stream) {
  // Each call uses a fresh assembler, so a partial frame left over from one stream cannot complete
  // a frame in the next.
  MicomPacketAssembler assembler;
  std::vector<Bytes> frames;
  for (uint8_t byte : stream) {
    // Add returns true only on the byte that completes a frame, and the frame is copied out at
    // that moment.
    if (assembler.Add(byte)) frames.emplace_back(assembler.frame(), assembler.frame() + assembler.frameSize());
  }
  return frames;
}

TEST(MicomPacketTest, EveryTypeIsFound) {
  const std::vector<Bytes> frames = {
      UFrame('Q', {1}),
      UFrame('R', {0, 1}),
      UFrame('S', {0x01, 0x04, 20}),
      UFrame('T', {1, 0xC0, 0x2B, 8, 0}),
      UFrame('V', {1, 2, 3}),
      UFrame('W', {1, 2, 3, 4, 5, 6}),
      UFrame('X', {5, 7}),
      UFrame('Y', {1, 2, 3, 4, 5, 6}),
      UFrame('Z', {42}),
      UFrame('[', {}),
      UFrame('\\', {}),
      UFrame(']', {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
      UFrame('H', {9}),
  };
  // Each frame fed alone must produce exactly itself, with nothing extra and nothing split; on
  // failure the message prints byte 1, which holds the type, as the case bytes {'U', 'T', ...}
  // below show.
  for (const Bytes& frame : frames) {
    EXPECT_EQ(Frames(frame), std::vector<Bytes>{frame}) << frame[1];
  }
  // Back to back in one stream.
  Bytes stream;
  for (const Bytes& frame : frames) stream.insert(stream.end(), frame.begin(), frame.end());
  // Fed back to back, the frames must come out in the same order, so each finished frame must
  // leave the assembler ready for the next byte.
  EXPECT_EQ(Frames(stream), frames);
}

TEST(MicomPacketTest, BadFramesAreDroppedAndTheNextOneFound) {
  const Bytes good = UFrame('T', {1, 0xC0, 0x2B, 8, 0});
  Bytes badSum = good;
  // Flips the low bit of byte 8, which the case calls the checksum. The length stays the same, so
  // only the sum test can reject the frame.
  badSum[8] ^= 0x01;
  Bytes noTrailer = good;
  noTrailer.back() = '!';
  Bytes noise;
  // Since 37 is odd, i * 37 + 11 modulo 256 hits every byte value exactly once (i = 0 gives 11, i
  // = 1 gives 48). The noise therefore contains 'U' and every other value the assembler might take
  // for the start of a frame.
  for (int i = 0; i < 256; ++i) noise.push_back(static_cast<uint8_t>((i * 37 + 11) & 0xFF));
  Bytes zWrongSum = UFrame('Z', {42});
  // The 'Z' frame with a flipped byte at index 4 is still expected whole, so the sum is not
  // checked for this type.
  zWrongSum[4] ^= 0xFF;  // not tested for 'Z'
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> frames;
  };
  // Every case except the last 'Z' one expects only the good frame, so each bad prefix must be
  // dropped without eating any byte of the frame after it.
  const Case cases[] = {
      {"bad checksum", Cat({badSum, good}), {good}},
      {"no trailer", Cat({noTrailer, good}), {good}},
      {"garbage first", Cat({{0x00, 'U', 0xFF, '_', 'W'}, good}), {good}},
      {"length below '0'", Cat({{'U', 'T', '/'}, good}), {good}},
      {"length 0xF8", Cat({{'U', 'T', 0xF8, 1, 2}, good}), {good}},
      {"256 noise bytes", Cat({noise, good}), {good}},
      {"T with one byte", Cat({UFrame('T', {1}), good}), {good}},
      {"S too short", Cat({UFrame('S', {1, 2}), good}), {good}},
      {"Z without payload", Cat({UFrame('Z', {}), good}), {good}},
      {"Z checksum not tested", zWrongSum, {zWrongSum}},
      {"a frame cut short then a whole one", Cat({Bytes(good.begin(), good.begin() + 6), good}), {good}},
  };
  for (const Case& c : cases) EXPECT_EQ(Frames(c.stream), c.frames) << c.name;
}

TEST(MicomPacketTest, FramesToTheMicroController) {
  // 10200 is 0x27D8, so the value goes out high byte first as 0x27 then 0xD8, between the command
  // byte and the '_' trailer.
  EXPECT_EQ(micom_packet::Command(3, 10200), (micom_packet::CommandFrame{'W', 'V', '3', 3, 0x27, 0xD8, '_'}));
  EXPECT_EQ(micom_packet::Command(4, 0), (micom_packet::CommandFrame{'W', 'V', '3', 4, 0, 0, '_'}));
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 13;
  utc.tm_hour = 9;
  utc.tm_min = 30;
  utc.tm_sec = 5;
  // tm_mon counts from zero, so 11 goes out as 12, and the year goes out as two digits; the other
  // fields pass through unchanged.
  EXPECT_EQ(micom_packet::Time(utc), (micom_packet::TimeFrame{'W', 'X', '6', 26, 12, 13, 9, 30, 5, '_'}));
  EXPECT_EQ(micom_packet::FirmwareStart(), (micom_packet::FirmwareStartFrame{'W', 'U', '1', 's', '_'}));
}

}  // namespace
}  // namespace fompkg
