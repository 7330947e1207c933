// The live stream queues' message format, both ends: what kora7 builds and
// what vistra accepts from a body of any length.
#include "main/kora/record/substream_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "main/kora/base/byte_codec.h"

namespace {

using substream::BodyCheck;

// Every accepted unit, from 1 to 71672 bytes, sends the full 71680-byte body. A unit of 71673
// bytes or more is refused and 0 is returned.
TEST(SubstreamQueueTest, VideoMessageCarriesTheUnitInAFixedBody) {
  struct Case {
    size_t unit;
    size_t sent;
  };
  const Case cases[] = {{1, 71680}, {50000, 71680}, {71672, 71680}, {71673, 0}, {200000, 0}};
  auto message = std::make_unique<substream::Message>();
  for (const Case& c : cases) {
    const std::vector<uint8_t> unit(c.unit, 0x5A);
    // The body is filled with 0xEE before each build, so a byte left from before would fail the
    // check for cleared bytes.
    std::memset(message->body, 0xEE, sizeof(message->body));
    EXPECT_EQ(substream::BuildVideoMessage(unit.data(), unit.size(), *message), c.sent) << c.unit;
    if (c.sent == 0) continue;
    // Video messages carry type 1.
    EXPECT_EQ(message->type, 1);
    // The body starts with the unit's length as a little-endian 32-bit word, and the unit follows
    // from byte 4.
    EXPECT_EQ(bytecodec::GetLe32(message->body), c.unit);
    EXPECT_EQ(message->body[4], 0x5A);
    EXPECT_EQ(message->body[4 + c.unit - 1], 0x5A);
    // The unused rest is cleared, never an older frame's bytes.
    if (c.unit + 4 < sizeof(message->body)) {
      EXPECT_EQ(message->body[4 + c.unit], 0);
    }
    // Reading back what was just built must yield the same unit, so the builder and the reader
    // agree on the format.
    const substream::ReceivedUnit read = substream::ReadVideoBody(message->body, c.sent);
    EXPECT_EQ(read.check, BodyCheck::kUnit);
    EXPECT_EQ(read.size, c.unit);
  }
}

// Audio messages carry type 2 and no length word: the body is the frame itself. Both an empty
// frame and a 71673-byte frame are refused with 0.
TEST(SubstreamQueueTest, AudioMessageIsTheRawFrame) {
  auto message = std::make_unique<substream::Message>();
  const std::string frame(6, '\x21');
  EXPECT_EQ(substream::BuildAudioMessage(reinterpret_cast<const uint8_t*>(frame.data()), 6, *message), 6u);
  EXPECT_EQ(message->type, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(message->body), 6), frame);
  EXPECT_EQ(substream::BuildAudioMessage(message->body, 0, *message), 0u);
  EXPECT_EQ(substream::BuildAudioMessage(message->body, 71673, *message), 0u);
}

// ReadVideoBody checks the length word against the bytes that actually arrived. A length of 100
// needs at least 104 received; 200 announced with 104 received is bad. A negative length is bad,
// and a zero length is empty. Fewer than 4 bytes is short, but 0 bytes is empty.
TEST(SubstreamQueueTest, ReceivedVideoBodiesAreCheckedAgainstWhatArrived) {
  struct Case {
    const char* name;
    int32_t length;
    size_t received;
    BodyCheck check;
  };
  const Case cases[] = {
      {"whole unit", 100, 104, BodyCheck::kUnit},
      {"unit in a full body", 100, 71680, BodyCheck::kUnit},
      {"negative length", -1, 71680, BodyCheck::kBadLength},
      {"length beyond the body", 250000, 71680, BodyCheck::kBadLength},
      {"200 announced, 100 arrived", 200, 104, BodyCheck::kBadLength},
      {"zero length", 0, 71680, BodyCheck::kEmpty},
      {"no length word", 0, 3, BodyCheck::kShort},
      {"nothing", 0, 0, BodyCheck::kEmpty},
  };
  // One body is reused for all cases; only its length word is rewritten each time.
  std::vector<uint8_t> body(substream::kVideoBodySize, 0);
  for (const Case& c : cases) {
    // -1 is stored as its 32-bit two's-complement pattern, which the reader must still reject.
    bytecodec::PutLe32(body.data(), static_cast<uint32_t>(c.length));
    const substream::ReceivedUnit read = substream::ReadVideoBody(body.data(), c.received);
    EXPECT_EQ(read.check, c.check) << c.name;
    if (c.check == BodyCheck::kUnit) {
      EXPECT_EQ(read.unit, body.data() + 4) << c.name;
      EXPECT_EQ(read.size, static_cast<size_t>(c.length)) << c.name;
    }
  }
}

// The body is 71680 bytes of ones, so only the received count matters. Up to 768 bytes is
// accepted, 769 is oversized, and 0 is empty.
TEST(SubstreamQueueTest, ReceivedAudioFramesAreKeptUpToAnAacFrame) {
  const std::vector<uint8_t> body(substream::kVideoBodySize, 1);
  EXPECT_EQ(substream::ReadAudioBody(body.data(), 300).check, BodyCheck::kUnit);
  EXPECT_EQ(substream::ReadAudioBody(body.data(), 300).size, 300u);
  EXPECT_EQ(substream::ReadAudioBody(body.data(), 768).check, BodyCheck::kUnit);
  EXPECT_EQ(substream::ReadAudioBody(body.data(), 769).check, BodyCheck::kOversized);
  EXPECT_EQ(substream::ReadAudioBody(body.data(), 0).check, BodyCheck::kEmpty);
}

}  // namespace
