// The two driver-monitoring status frames, byte for byte, by board state and
// warning switches; the identifier words with their extended-frame flag.
#include "fompkg/dsm_status_frames.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace fompkg {
namespace {

using Bytes = std::array<uint8_t, 8>;

// Turns on all six warning switches, so that in each case only the builder's own state-to-bit
// mapping decides which bits appear.
DsmStatus AllEnabled() {
  DsmStatus status;
  status.enables.Drowsiness.Enable = 1;
  status.enables.Distraction.Enable = 1;
  status.enables.Yawning.Enable = 1;
  status.enables.Phone.Enable = 1;
  status.enables.Smoking.Enable = 1;
  status.enables.Seatbelt.Enable = 1;
  return status;
}

// Both frames are std::array of eight bytes, so the builder writes into buffers of exactly eight
// bytes.
void Build(const DsmStatus& status, Bytes* first, Bytes* second) {
  DsmStatusFrames::Build(status, first->data(), second->data());
}

TEST(DsmStatusFramesTest, EachStateAloneSetsItsBit) {
  struct Case {
    const char* name;
    uint32_t event;
    uint32_t psr;
    bool covered;
    int errorCode;
    uint8_t byte0;
    uint8_t byte1;
  };
  // Bit map traced by the cases: byte 0 holds drowsiness 0x01, distraction 0x02, yawning 0x04,
  // phone 0x08, smoking 0x10 and covered 0x40. Error code 0x04 sets 0x80, but 0x03 alone sets
  // nothing. Byte 1 holds event 0x20000 as 0x01 and no seat belt as 0x02.
  const Case cases[] = {
      {"nothing", 0, 0, false, 0, 0x00, 0x00},
      {"drowsiness 0x20", 0x20, 0, false, 0, 0x01, 0x00},
      {"drowsiness 0x40", 0x40, 0, false, 0, 0x01, 0x00},
      {"distraction 0x04", 0x04, 0, false, 0, 0x02, 0x00},
      {"distraction 0x08", 0x08, 0, false, 0, 0x02, 0x00},
      {"yawning 0x200", 0x200, 0, false, 0, 0x04, 0x00},
      {"yawning 0x400", 0x400, 0, false, 0, 0x04, 0x00},
      {"phone", 0, 0x02, false, 0, 0x08, 0x00},
      {"smoking", 0, 0x04, false, 0, 0x10, 0x00},
      {"covered", 0, 0, true, 0, 0x40, 0x00},
      {"error 0x04", 0, 0, false, 0x04, 0x80, 0x00},
      {"error 0x03 only", 0, 0, false, 0x03, 0x00, 0x00},
      {"event 0x20000", 0x20000, 0, false, 0, 0x00, 0x01},
      {"no seat belt", 0, 0x08, false, 0, 0x00, 0x02},
      {"other event bits", 0x10 | 0x80 | 0x100, 0x01, false, 0, 0x00, 0x00},
  };
  // Each case starts from a fresh all-enabled status, so no earlier case's state carries over.
  for (const Case& c : cases) {
    DsmStatus status = AllEnabled();
    status.event = c.event;
    status.psr = c.psr;
    status.covered = c.covered;
    status.errorCode = c.errorCode;
    Bytes first{}, second{};
    Build(status, &first, &second);
    EXPECT_EQ(first, (Bytes{c.byte0, c.byte1, 0, 0, 0, 0, 0, 0})) << c.name;
    // With no absence and no registered faces, the second frame stays all zero.
    EXPECT_EQ(second, Bytes{}) << c.name;
  }
}

TEST(DsmStatusFramesTest, DisabledWarningsStayClear) {
  DsmStatus status;  // every switch off
  status.event = 0x20 | 0x04 | 0x200 | 0x20000;
  status.psr = 0x02 | 0x04 | 0x08;
  status.covered = true;
  Bytes first{}, second{};
  Build(status, &first, &second);
  // Covered and event 0x20000 have no switch.
  EXPECT_EQ(first, (Bytes{0x40, 0x01, 0, 0, 0, 0, 0, 0}));
}

// Absence sets 0x20 and sends the word "Absence" in place of the match name. The word fills bytes
// 6 and 7 of the first frame and five bytes of the second, zero-padded.
TEST(DsmStatusFramesTest, AbsentDriverIsNamedAbsence) {
  DsmStatus status = AllEnabled();
  status.absent = true;
  status.faceIdsRegistered = true;
  std::memcpy(status.matchName, "Kim Jisoo!", 10);
  Bytes first{}, second{};
  Build(status, &first, &second);
  EXPECT_EQ(first, (Bytes{0x20, 0, 0, 0, 0, 0, 'A', 'b'}));
  EXPECT_EQ(second, (Bytes{'s', 'e', 'n', 'c', 'e', 0, 0, 0}));
}

// The match name is sent only when face identities are registered. Its ten bytes fill bytes 6 and
// 7 of the first frame and all eight of the second.
TEST(DsmStatusFramesTest, RegisteredFaceGivesTheMatchName) {
  DsmStatus status = AllEnabled();
  std::memcpy(status.matchName, "Kim Jisoo!", 10);
  Bytes first{}, second{};
  status.faceIdsRegistered = false;
  Build(status, &first, &second);
  EXPECT_EQ(first, Bytes{});
  EXPECT_EQ(second, Bytes{});
  status.faceIdsRegistered = true;
  Build(status, &first, &second);
  EXPECT_EQ(first, (Bytes{0, 0, 0, 0, 0, 0, 'K', 'i'}));
  EXPECT_EQ(second, (Bytes{'m', ' ', 'J', 'i', 's', 'o', 'o', '!'}));
}

// Identifiers above 0x7FF get the extended flag, and so does any identifier following an extended
// first one. Anything beyond 29 bits, including the flag bit itself set, is not sent.
TEST(DsmStatusFramesTest, IdentifierWords) {
  struct Case {
    uint32_t id;
    uint32_t firstId;
    bool sent;
    canid_t word;
  };
  const Case cases[] = {
      {0x700, 0x700, true, 0x700},
      {0x900, 0x700, true, 0x900 | CAN_EFF_FLAG},  // the second of 0x700/0x900
      {0x7FF, 0x7FF, true, 0x7FF},
      {0x800, 0x800, true, 0x800 | CAN_EFF_FLAG},
      {0x18FF1234, 0x18FF1234, true, 0x18FF1234 | CAN_EFF_FLAG},
      {0x123, 0x18FF1234, true, 0x123 | CAN_EFF_FLAG},  // follows an extended first
      {0x1FFFFFFF, 0x100, true, 0x1FFFFFFF | CAN_EFF_FLAG},
      {0x20000000, 0x100, false, 0},
      {0x80000100, 0x100, false, 0},
  };
  for (const Case& c : cases) {
    canid_t word = 0;
    // The return value says whether the frame goes out; the word is checked only then.
    EXPECT_EQ(DsmStatusFrames::FrameId(c.id, c.firstId, &word), c.sent) << std::hex << c.id;
    if (c.sent) {
      EXPECT_EQ(word, c.word) << std::hex << c.id;
    }
  }
}

}  // namespace
}  // namespace fompkg
