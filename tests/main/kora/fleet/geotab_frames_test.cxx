// The Geotab link byte for byte: the box's frames (golden), its MIME
// blocks, the unit's MIME blocks and device data read inside their frames,
// the configuration put together within its bounds, and the receive steps
// whatever the delivery sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/kora/fleet/fms_common.h"
#include "main/kora/fleet/geotab_config_assembler.h"
#include "main/kora/fleet/geotab_frames.h"
#include "main/kora/fleet/geotab_receiver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the head by value so the caller's bytes stay unchanged, and returns it closed by
// GeotabFrames::Close, ready to be fed to the readers as a whole frame.
Bytes Closed(Bytes head) {
  GeotabFrames::Close(head);
  return head;
}

TEST(GeotabFramesTest, TheBoxsFramesByteForByte) {
  // 2024-05-06 07:08:09 UTC in the 2002 epoch.
  const uint32_t time2002 = 1714979289u - GeotabFrames::kEpoch2002;
  struct Case {
    const char* name;
    Bytes frame;
    Bytes expected;
  } cases[] = {
      {"handshake confirm", GeotabFrames::HandshakeConfirm(), {0x02, 0x81, 0x04, 0x8B, 0x10, 0x07, 0x00, 0x29, 0x92, 0x03}},
      {"block ack", GeotabFrames::BlockAck(), {0x02, 0x22, 0x04, 0x01, 0x00, 0x00, 0x00, 0x29, 0xF2, 0x03}},
      {"heartbeat", GeotabFrames::Heartbeat(), {0x02, 0x85, 0x00, 0x87, 0x10, 0x03}},
      {"drowsiness on", GeotabFrames::EventControl(0, true),
       {0x02, 0x80, 0x06, 0x21, 0x89, 0x01, 0x00, 0x00, 0x00, 0x33, 0xB3, 0x03}},
      {"snapshot header", GeotabFrames::SnapshotHeader(time2002, GeotabFrames::EventId(0)),
       {0x02, 0x82, 0x0A, 0x56, 0x45, 0x58, 0x31, 0xD9, 0x85, 0x07, 0x2A, 0x21, 0x89, 0xEB, 0x94, 0x03}},
  };
  // Each built frame must equal its golden bytes exactly; the name shows which one failed.
  for (const Case& c : cases) EXPECT_EQ(c.frame, c.expected) << c.name;
  const uint16_t ids[] = {0x8921, 0x8920, 0x8A19, 0x891E, 0x891D};
  // EventId maps the indices 0 to 4 onto these five identifiers, in this order.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GeotabFrames::EventId(i), ids[i]) << i;
}

// A 1000-byte JPEG: 234 body bytes in the 256-byte first block, then 249,
// 249, 249 and 19; a configuration's first block holds 233, zero-padded.
TEST(GeotabFramesTest, MimeMessagesInBlocks) {
  Bytes jpeg(1000);
  for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<uint8_t>(i * 13);
  // The 1000 bytes split as 234 + 249 + 249 + 249 + 19 = 1000, which gives five blocks.
  const std::vector<GeotabFrame> blocks = GeotabFrames::MimeBlocks("image/jpeg", jpeg.data(), jpeg.size());
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0].size(), 256u);
  // The head takes the first 19 bytes; 0xE8, 0x03, 0, 0 is the total 1000 (0x03E8), low byte
  // first.
  EXPECT_EQ(Bytes(blocks[0].begin(), blocks[0].begin() + 19),
            (Bytes{0x02, 0x86, 0xFA, 0x00, 0x0A, 'i', 'm', 'a', 'g', 'e', '/', 'j', 'p', 'e', 'g', 0xE8, 0x03, 0, 0}));
  // The first block's body runs from byte 19 to byte 253, which is 234 bytes; the last three bytes
  // close the frame.
  Bytes joined(blocks[0].begin() + 19, blocks[0].begin() + 253);
  const size_t rest[] = {249, 249, 249, 19};
  for (size_t i = 1; i < blocks.size(); ++i) {
    const GeotabFrame& b = blocks[i];
    // A later block is 4 head bytes, its body and 3 closing bytes, so 249 + 7 = 256. Its length
    // byte counts the sequence byte plus the body (250), and byte 3 is the sequence, 1 to 4.
    EXPECT_EQ(b.size(), rest[i - 1] + 7) << i;
    EXPECT_EQ(b[2], rest[i - 1] + 1) << i;
    EXPECT_EQ(b[3], i) << i;
    joined.insert(joined.end(), b.begin() + 4, b.end() - 3);
  }
  for (const GeotabFrame& b : blocks) EXPECT_TRUE(GeotabFrames::CheckCRC(b.data(), b.size()));
  // Joining the bodies in order must give back the JPEG exactly, so no byte is lost or doubled at
  // a block edge.
  EXPECT_EQ(joined, jpeg);

  const std::string text = R"({"short":1})";
  const auto config = GeotabFrames::MimeBlocks("text/config", reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ASSERT_EQ(config.size(), 1u);
  // A configuration's body starts at byte 20, one later than the JPEG's because "text/config" is
  // one character longer than "image/jpeg". It is zero-padded up to byte 253, which leaves room
  // for 233 body bytes.
  EXPECT_EQ(std::string(config[0].begin() + 20, config[0].begin() + 20 + text.size()), text);
  EXPECT_EQ(Bytes(config[0].begin() + 20 + text.size(), config[0].begin() + 253), Bytes(233 - text.size(), 0));
  // 233 + 249 bytes exactly fill the first block and one full later block, so there are two blocks
  // and no third.
  const std::string long233(233 + 249, 'c');
  EXPECT_EQ(GeotabFrames::MimeBlocks("text/config", reinterpret_cast<const uint8_t*>(long233.data()), long233.size())
                .size(),
            2u);
}

TEST(GeotabFramesTest, AnAckIsOneTextAckBlock) {
  const std::string json = R"({"api":"success","mime":"text\\request","reason":"pong"})";
  const GeotabFrame ack = GeotabFrames::Ack(json);
  // The ack adds 20 bytes around the text. Its length byte is the text length plus 14, and the
  // text runs from byte 17 up to the three closing bytes.
  ASSERT_EQ(ack.size(), json.size() + 20);
  EXPECT_EQ(ack[2], json.size() + 14);
  EXPECT_EQ(std::string(ack.begin() + 5, ack.begin() + 13), "text/ack");
  EXPECT_EQ(std::string(ack.begin() + 17, ack.end() - 3), json);
  EXPECT_TRUE(GeotabFrames::CheckCRC(ack.data(), ack.size()));
  // A 250-byte text gets an empty frame instead of a block.
  EXPECT_TRUE(GeotabFrames::Ack(std::string(250, 'x')).empty());
}

// The unit's MIME block: every field inside the frame, or refused.
TEST(GeotabFramesTest, TheUnitsMimeBlocksAreReadInsideTheirFrames) {
  // The length byte 0x0F counts the 15 bytes after it: sequence 0, type length 4, "text", the
  // four-byte total 5 and the five body bytes.
  const Bytes first = Closed({0x02, 0x23, 0x0F, 0x00, 0x04, 't', 'e', 'x', 't', 0x05, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'});
  GeotabMimeBlock block;
  ASSERT_TRUE(GeotabFrames::ParseMime(first.data(), first.size(), &block));
  EXPECT_EQ(block.type, "text");
  EXPECT_EQ(block.total, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.body), block.bodyLength), "abcde");
  // A later block has only its sequence (7) after the length byte, so a length of 0x03 leaves two
  // body bytes.
  const Bytes later = Closed({0x02, 0x23, 0x03, 0x07, 'x', 'y'});
  ASSERT_TRUE(GeotabFrames::ParseMime(later.data(), later.size(), &block));
  EXPECT_EQ(block.sequence, 7);
  EXPECT_EQ(block.bodyLength, 2u);
  struct Case {
    const char* name;
    Bytes frame;
  } refused[] = {
      {"length beyond the frame", Closed({0x02, 0x23, 0x20, 0x01, 'x'})},
      {"no sequence", Closed({0x02, 0x23, 0x00})},
      {"first block shorter than its head", Closed({0x02, 0x23, 0x04, 0x00, 0x0B, 't', 'e'})},
      {"type length beyond the block", Closed({0x02, 0x23, 0x08, 0x00, 0xF0, 't', 'e', 0, 0, 0, 0})},
  };
  // Each malformed block must be refused rather than read past its frame.
  for (const Case& c : refused) EXPECT_FALSE(GeotabFrames::ParseMime(c.frame.data(), c.frame.size(), &block)) << c.name;

  // The length 0x14 (20) counts the bytes between the length byte and the three closing bytes of
  // this 23-byte head. The test reads the speed from byte 15 and the flags from byte 22.
  Bytes device(23, 0);
  device[0] = 0x02;
  device[1] = 0x21;
  device[2] = 0x14;
  device[15] = 60;
  device[22] = 0x19;
  GeotabDeviceData data;
  const Bytes whole = Closed(device);
  ASSERT_TRUE(GeotabFrames::ParseDeviceData(whole.data(), whole.size(), &data));
  EXPECT_EQ(data.speed, 60);
  EXPECT_EQ(data.flags, 0x19);
  device[2] = 0x10;
  // A length of 16 over 19 bytes is too short for the device data and must be refused.
  device.resize(19);
  const Bytes shorter = Closed(device);
  EXPECT_FALSE(GeotabFrames::ParseDeviceData(shorter.data(), shorter.size(), &data));
}

TEST(GeotabConfigAssemblerTest, ATextWithinItsBounds) {
  GeotabConfigAssembler config;
  const uint8_t part[] = {'{', '"', 'a', '"'};
  // First refuses the totals 0, 5000 and 4096; Next is refused too when no First came before it.
  EXPECT_EQ(config.First(0, part, 4), GeotabConfigAssembler::Result::kInvalid);
  EXPECT_EQ(config.First(5000, part, 4), GeotabConfigAssembler::Result::kInvalid);
  EXPECT_EQ(config.First(4096, part, 4), GeotabConfigAssembler::Result::kInvalid);
  EXPECT_EQ(config.Next(part, 4), GeotabConfigAssembler::Result::kInvalid);  // no transfer
  // A total of 8 with only 4 bytes received so far asks for more.
  ASSERT_EQ(config.First(8, part, 4), GeotabConfigAssembler::Result::kMore);
  const uint8_t tail[] = {':', '1', '}', ' ', 0, 0, 0};  // padding past the total
  // The tail's first four bytes reach the total of 8 and the zeros past it are not counted. So
  // received stays 8 and the text keeps its trailing space.
  ASSERT_EQ(config.Next(tail, sizeof(tail)), GeotabConfigAssembler::Result::kComplete);
  EXPECT_STREQ(config.text(), "{\"a\":1} ");
  EXPECT_EQ(config.received(), 8u);
}

// Records the type and a copy of every frame the receiver hands over, and counts handshake
// requests separately.
class Frames : public GeotabReceiver::Handler {
 public:
  void OnHandshakeRequest() override { ++handshakes; }
  void OnFrame(uint8_t type, const uint8_t* frame, size_t len) override {
    types.push_back(type);
    frames.emplace_back(frame, frame + len);
  }
  int handshakes = 0;
  std::vector<uint8_t> types;
  std::vector<Bytes> frames;
};

// The same bytes whole, byte by byte and in threes: the same frames; the
// answer is what the current step still needs.
TEST(GeotabReceiverTest, FramesWhateverTheDeliverySize) {
  const Bytes mime = Closed({0x02, 0x23, 0x03, 0x01, 'o', 'k'});
  // The stream opens with a stray byte and contains a 02 77 pair, yet only the types 0x01, 0x22
  // and 0x23 must come out.
  Bytes stream = {0x55, 0x02, 0x01, 0, 0, 0, 0x03, 0x02, 0x22, 0x04, 0x01, 0, 0, 0, 0, 0, 0x03, 0x02, 0x77};
  stream.insert(stream.end(), mime.begin(), mime.end());
  // Whole, byte by byte and in threes must all give the same frames, so the receiver has to keep
  // its step between Feed calls.
  for (size_t piece : {stream.size(), size_t{1}, size_t{3}}) {
    Frames handler;
    GeotabReceiver receiver(handler);
    for (size_t at = 0; at < stream.size(); at += piece) {
      receiver.Feed(stream.data() + at, std::min(piece, stream.size() - at));
    }
    // The 0x01 frame counts as one handshake request and also reaches OnFrame.
    EXPECT_EQ(handler.handshakes, 1) << piece;
    EXPECT_EQ(handler.types, (std::vector<uint8_t>{0x01, 0x22, 0x23})) << piece;
    ASSERT_EQ(handler.frames.size(), 3u);
    EXPECT_EQ(handler.frames[2], mime);
  }
  Frames handler;
  GeotabReceiver receiver(handler);
  const uint8_t start[] = {0x02, 0x23};
  // Feed returns how many bytes the current step still needs: after the start and type, one length
  // byte; after length 0x10, 0x10 + 3 = 19.
  EXPECT_EQ(receiver.Feed(start, 2), 1);  // the length byte
  const uint8_t length[] = {0x10};
  EXPECT_EQ(receiver.Feed(length, 1), 0x10 + 3);
  // Reset drops the partial frame, so a new handshake start is read afresh and needs 4 more bytes.
  receiver.Reset();
  const uint8_t handshake[] = {0x02, 0x01};
  EXPECT_EQ(receiver.Feed(handshake, 2), 4);
}

}  // namespace
