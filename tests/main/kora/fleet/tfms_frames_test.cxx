// The Teltonika link's frames: the header and CRC of every sent message,
// golden answers of the dispatcher to the unit's simple requests (time,
// serial number, echo), a bad CRC, short payloads, the unit's own
// ACK/NACK/echo frames never answered, the transmit queue's bound; the
// frame cutter over a scripted line (slow, quiet, broken).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/tfms_manager.h"
#include "main/kora/fleet/tfms_tx_manager.h"
#include "main/kora/fleet/tframe_cutter.h"
#include "main/kora/fleet/tpacket.h"
#include "main/kora/state/shared_manager.h"
#include "tests/main/kora/fleet/teltonika_frames.h"
#include "tests/main/kora/fleet/tfms_test_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_root.h"

namespace {

using teltonika::Bytes;

// For each reply command, MakeHeaderCrc fills the header and CRC, returns the wire size and stores
// it in size. Flipping one payload byte afterwards must fail the check.
TEST(TPacketTest, HeaderLengthAndCrcOfEachMessage) {
  struct Case {
    uint8_t command;
    size_t wire;
  };
  // The wire size is the payload plus 10. For example, 0x01 is 8 header bytes, an 8-byte time and
  // a 2-byte CRC, which is 18; an ACK or NACK (0xF5, 0xF6) carries 3 payload bytes, giving 13.
  const Case cases[] = {{0x00, 43}, {0x01, 18}, {0x02, 28}, {0x04, 41}, {0x06, 233},
                        {0x07, 52}, {0x0A, 26}, {0xF5, 13}, {0xF6, 13}};
  for (const Case& c : cases) {
    TPacket packet;
    packet.Begin(c.command);
    EXPECT_EQ(MakeHeaderCrc(&packet, 0x1234), c.wire) << int(c.command);
    EXPECT_EQ(packet.size, c.wire);
    EXPECT_EQ(CRC_Check(&packet), 1);
    EXPECT_EQ(packet.id(), 0x1234);
    packet.buf[8] ^= 1;
    EXPECT_EQ(CRC_Check(&packet), 0);
  }
}

// For blocks 0x03 and 0x05, the length comes from the first two payload bytes: 2048 data bytes
// give a length field of 2048 + 7 and a wire size of 2048 + 14. A length past kMaxLength makes
// MakeHeaderCrc return 0 and leave size at 0.
TEST(TPacketTest, DataBlocksTakeTheirLengthFromTheData) {
  TPacket packet;
  packet.Begin(0x03);
  bytecodec::PutLe16(packet.payload(), 2048);
  EXPECT_EQ(MakeHeaderCrc(&packet, 1), 2048u + 14);
  packet.Begin(0x05);
  bytecodec::PutLe16(packet.payload(), 8226);  // one byte past the buffer
  EXPECT_EQ(MakeHeaderCrc(&packet, 1), 0u);
  EXPECT_EQ(packet.size, 0u);
  bytecodec::PutLe16(packet.payload(), 8225);  // L 8232, the longest frame
  EXPECT_EQ(MakeHeaderCrc(&packet, 1), TPacket::kMaxLength + 7);
}

// A length field below the smallest frame or above kMaxLength (8232) fails the check before any
// CRC is computed.
TEST(TPacketTest, CrcCheckRefusesLengthsOutsideTheBuffer) {
  for (uint16_t length : {0, 2, 8233, 65535}) {
    TPacket packet = teltonika::Packet(teltonika::Header(length));
    EXPECT_EQ(CRC_Check(&packet), 0) << length;
  }
}

// A line as the frame cutter sees it, step by step: a step of bytes comes
// whole in one read (the read before it found nothing, then a wait saw the
// bytes come), an empty step is a wait through which the line stays quiet.
// After the last step the line is quiet, or broken (reads fail).
class ScriptedLine : public TFrameCutter::Source {
 public:
  // mArrived starts true, so the first step can be read without a Wait. Fully reading a step
  // clears it, so each later step needs a Wait first.
  ScriptedLine(std::vector<Bytes> steps, bool broken) : mSteps(std::move(steps)), mBroken(broken) {}
  ssize_t Read(uint8_t* into, size_t size) override {
    if (mNext >= mSteps.size()) return mBroken ? -1 : 0;
    const Bytes& step = mSteps[mNext];
    if (step.empty() || !mArrived) return 0;
    const size_t take = std::min(size, step.size() - mTaken);
    std::copy(step.begin() + mTaken, step.begin() + mTaken + take, into);
    mTaken += take;
    if (mTaken == step.size()) {
      ++mNext;
      mTaken = 0;
      mArrived = false;
    }
    return static_cast<ssize_t>(take);
  }
  // An empty step is used up by one Wait that reports nothing arrived; a step with bytes makes the
  // Wait succeed.
  bool Wait(int) override {
    if (mNext >= mSteps.size()) return false;
    if (mSteps[mNext].empty()) {
      ++mNext;
      return false;
    }
    mArrived = true;
    return true;
  }

 private:
  std::vector<Bytes> mSteps;
  const bool mBroken;
  size_t mNext = 0;
  size_t mTaken = 0;
  bool mArrived = true;
};

// The cutter gives up after 30 quiet waits inside the body and after 10 inside the header; one
// fewer still lets the frame through.
TEST(TFrameCutterTest, OnlyAQuietOrBrokenLineCutsAFrameShort) {
  const Bytes frame = teltonika::Frame(7, 0x91, Bytes(300, 0x5A));  // a 303-byte body
  // The frame's end is added as the last cut, so the final piece always runs to the end. Quiet
  // waits follow only the first piece.
  auto split = [&](std::vector<size_t> at, size_t quietWaits) {
    // The frame cut at the offsets given, `quietWaits` quiet waits after
    // the first piece.
    std::vector<Bytes> steps;
    size_t from = 0;
    at.push_back(frame.size());
    for (size_t i = 0; i < at.size(); ++i) {
      steps.emplace_back(frame.begin() + from, frame.begin() + at[i]);
      from = at[i];
      if (i == 0) steps.insert(steps.end(), quietWaits, Bytes());
    }
    return steps;
  };
  std::vector<size_t> everyByte;
  for (size_t at = 1; at < frame.size(); ++at) everyByte.push_back(at);
  struct Case {
    const char* name;
    std::vector<Bytes> steps;
    bool broken;
    bool whole;
  };
  const Case cases[] = {
      {"byte by byte, each read between them empty", split(everyByte, 0), false, true},
      {"29 quiet waits inside the body", split({60}, 29), false, true},
      {"30 quiet waits inside the body", split({60}, 30), false, false},
      {"9 quiet waits inside the header", split({3}, 9), false, true},
      {"10 quiet waits inside the header", split({3}, 10), false, false},
      {"a line that breaks inside the body", {Bytes(frame.begin(), frame.begin() + 60)}, true, false},
  };
  for (const Case& c : cases) {
    ScriptedLine line(c.steps, c.broken);
    TFrameCutter cutter;
    TPacket packet;
    // Cut returns whether a whole frame arrived; only then must the packet's bytes equal the
    // frame.
    EXPECT_EQ(cutter.Cut(line, &packet), c.whole) << c.name;
    if (c.whole) {
      EXPECT_EQ(teltonika::Wire(packet), frame) << c.name;
    }
  }
}

using TFMSDispatchTest = TFMSTestFixture;

// The answer's length field 0x000B plus 7 gives the 18 wire bytes. Its id (0x0102) is copied from
// the request, and its CRC is CRC-16/CCITT-FALSE over the first 16 bytes, stored low byte first.
TEST_F(TFMSDispatchTest, GetDateTimeAnswersTheTimeInMilliseconds) {
  clock.SetWall(1765000000);
  const Bytes request = {0xAA, 0x55, 0x20, 0x03, 0x00, 0x02, 0x01, 0x7B, 0xEC, 0xFC};
  const auto answers = Answers(request);
  ASSERT_EQ(answers.size(), 1u);
  const Bytes& a = answers[0];
  ASSERT_EQ(a.size(), 18u);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), (Bytes{0xAA, 0x55, 0x20, 0x0B, 0x00, 0x02, 0x01, 0x01}));
  EXPECT_EQ(bytecodec::GetLe64(a.data() + 8), 1765000000000ull);
  EXPECT_EQ(bytecodec::GetLe16(a.data() + 16), bytecodec::Crc16CcittFalse(a.data(), 16));
}

// This is the valid request from the test above with the last CRC byte changed. The NACK's reason
// bytes are 1, 0 here, unlike the 1, 5 sent for payloads that are too short.
TEST_F(TFMSDispatchTest, ABadCrcGetsNackZeroAndNoAction) {
  const Bytes request = {0xAA, 0x55, 0x20, 0x03, 0x00, 0x02, 0x01, 0x7B, 0xEC, 0xFD};
  const auto answers = Answers(request);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (Bytes{0xAA, 0x55, 0x20, 0x06, 0x00, 0x02, 0x01, 0xF6, 0x7B, 0x01, 0x00, 0x24, 0x74}));
}

// 26 wire bytes leave a 16-byte payload: the serial string is cut at 16 characters and padded with
// zeros.
TEST_F(TFMSDispatchTest, SerialNumberIsSixteenCharactersZeroPadded) {
  const auto answers = Answers(teltonika::Frame(0x0304, 0x9A));
  ASSERT_EQ(answers.size(), 1u);
  const Bytes& a = answers[0];
  ASSERT_EQ(a.size(), 26u);
  EXPECT_EQ(a[7], 0x0A);
  EXPECT_EQ(bytecodec::GetLe16(a.data() + 5), 0x0304);
  char serial[ConfigManager::kSerialFormatSize] = {};
  ConfigManager::Instance()->GetSerialFormatString(serial);
  char expected[16] = {};
  std::memcpy(expected, serial, strnlen(serial, 16));
  EXPECT_EQ(std::string(a.begin() + 8, a.begin() + 24), std::string(expected, 16));
  TPacket packet = teltonika::Packet(a);
  EXPECT_EQ(CRC_Check(&packet), 1);
}

// The answer is the request itself with the command changed to 0x09 and the CRC recomputed, stored
// low byte first.
TEST_F(TFMSDispatchTest, EchoIsTheSameFrameAsCommandNine) {
  const Bytes request = teltonika::Frame(0x0506, 0x91, {1, 2, 3, 4, 5});
  const auto answers = Answers(request);
  ASSERT_EQ(answers.size(), 1u);
  Bytes expected = request;
  expected[7] = 0x09;
  const uint16_t crc = bytecodec::Crc16CcittFalse(expected.data(), expected.size() - 2);
  expected[expected.size() - 2] = static_cast<uint8_t>(crc);
  expected[expected.size() - 1] = static_cast<uint8_t>(crc >> 8);
  EXPECT_EQ(answers[0], expected);
}

// A 7-byte 0x7A payload is one byte short of the 8-byte time it needs. All of these cases get the
// same NACK reason 1, 5.
TEST_F(TFMSDispatchTest, RequestsTooShortForTheirFieldsAreRefused) {
  struct Case {
    uint8_t command;
    Bytes payload;
  };
  const Case cases[] = {
      {0x7A, {}},
      {0x7A, {1, 2, 3, 4, 5, 6, 7}},
      {0x82, {}},
      // A time no calendar holds leaves the clock alone.
      {0x7A, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    const auto answers = Answers(teltonika::Frame(7, c.command, c.payload));
    ASSERT_EQ(answers.size(), 1u) << int(c.command);
    EXPECT_EQ(Bytes(answers[0].begin() + 7, answers[0].begin() + 11), (Bytes{0xF6, c.command, 1, 5}));
  }
}

// A frame with command 0xF5, 0xF6 or 0x09, or an unknown one, gets no answer even when its CRC is
// bad, so no NACK goes back for it.
TEST_F(TFMSDispatchTest, TheUnitsOwnAnswersAndUnknownCommandsAreNotAnswered) {
  for (uint8_t command : {0xF5, 0xF6, 0x09, 0x42}) {
    EXPECT_TRUE(Answers(teltonika::Frame(9, command, {0x7B, 0, 0})).empty()) << int(command);
    Bytes bad = teltonika::Frame(9, command, {0x7B, 0, 0});
    bad.back() ^= 0xFF;
    EXPECT_TRUE(Answers(bad).empty()) << int(command);
  }
}

// The queue holds at most 500 frames, so the 501st pushes out id 0 and id 1 becomes the oldest.
// clearMessage then empties the queue.
TEST(TFMSTxQueueTest, The501stQueuedFramePushesOutTheOldest) {
  TFMSTxManager tx;
  for (int i = 0; i < 501; ++i) {
    TPacket packet;
    packet.Begin(0xF5);
    tx.Send(&packet, static_cast<unsigned short>(i));
  }
  EXPECT_EQ(tx.QueuedFrames(), 500u);
  TPacket out;
  ASSERT_EQ(tx.getSendMessage(&out), 1);
  EXPECT_EQ(out.id(), 1);
  tx.clearMessage();
  EXPECT_EQ(tx.getSendMessage(&out), 0);
}

}  // namespace
