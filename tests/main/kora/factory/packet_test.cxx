// The factory packet codec: the buffer's byte orders and bounds, the field
// layout and its misuse, the dump, the frames of the factory line and their
// receiver.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "main/kora/factory/factory_frame.h"
#include "main/kora/factory/frame_receiver.h"
#include "main/kora/factory/generic_exception.h"
#include "main/kora/factory/packet.h"
#include "main/kora/factory/packet_buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the callable and returns the text of the GenericException it throws, or a fixed marker if
// nothing is thrown. This lets each misuse case check its whole message with one EXPECT_EQ. Any
// other exception type passes through and fails the test.
std::string Message(const std::function<void()>& misuse) {
  try {
    misuse();
  } catch (const GenericException& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

// Bytes 4C 46 read as 0x464C by default, so the buffer starts out little-endian. After
// set_big_endian(true) the same bytes read as 0x4C46. Writes follow the current order too: 0x1234
// is stored as 12 34 in big-endian and as 34 12 in little-endian.
TEST(PacketBufferTest, SixteenBitsInEitherOrder) {
  uint8_t bytes[4] = {0x4C, 0x46, 0, 0};
  PacketBuffer buffer(bytes, sizeof(bytes));
  EXPECT_EQ(buffer.get_uint16(0), 0x464C);
  buffer.set_big_endian(true);
  EXPECT_EQ(buffer.get_uint16(0), 0x4C46);
  buffer.set_uint16(2, 0x1234);
  EXPECT_EQ(bytes[2], 0x12);
  EXPECT_EQ(bytes[3], 0x34);
  buffer.set_big_endian(false);
  buffer.set_uint16(2, 0x1234);
  EXPECT_EQ(bytes[2], 0x34);
  // A single byte reads the same in either order, so reading byte 3 back shows the high byte 0x12
  // of the little-endian write.
  EXPECT_EQ(buffer.get_uint8(3), 0x12);
  // The pointer aims into the caller's array, so the buffer works on the storage it was given.
  EXPECT_EQ(buffer.get_uint8_ptr(1), bytes + 1);
}

// The bounds check covers the offset plus the access width. A 2-byte read at offset 1 of a 2-byte
// buffer needs bytes 1 and 2, so it is refused. A 1-byte write at offset 2 is just past the end.
TEST(PacketBufferTest, NothingOutsideTheBuffer) {
  uint8_t bytes[2] = {};
  PacketBuffer buffer(bytes, sizeof(bytes));
  EXPECT_EQ(Message([&] { buffer.get_uint16(1); }),
            "PacketBuffer::get_uint16(): 2 byte(s) at offset 1 lie beyond the buffer (size 2)");
  EXPECT_EQ(Message([&] { buffer.set_uint8(2, 1); }),
            "PacketBuffer::set_uint8(): 1 byte(s) at offset 2 lie beyond the buffer (size 2)");
  // The largest 32-bit offset must be refused rather than wrap round to a small sum; the message
  // prints it in decimal.
  EXPECT_EQ(Message([&] { buffer.get_uint8_ptr(0xFFFFFFFFu); }),
            "PacketBuffer::get_uint8_ptr(): 1 byte(s) at offset 4294967295 lie beyond the buffer (size 2)");
  // A default-constructed buffer has no storage, and any access throws "no buffer".
  EXPECT_EQ(Message([] { PacketBuffer().get_uint8(0); }), "PacketBuffer::get_uint8(): no buffer");
}

// Fields are laid out in the order they are added, each starting right after the one before.
// add_field returns the field's index in fields(), not its offset: "case" is index 1 but sits at
// offset 2, where it reads 7.
TEST(PacketTest, FieldsFollowEachOtherAndReadByName) {
  uint8_t bytes[8] = {0x4C, 0x46, 0x07, 0x01, 0x02, 0xAA, 0xBB, 0xFF};
  Packet packet;
  EXPECT_EQ(packet.name(), "(no name)");
  packet.setup_buffer(bytes, sizeof(bytes));
  EXPECT_EQ(packet.add_field<uint16_t>("start"), 0u);
  EXPECT_EQ(packet.add_field<uint8_t>("case"), 1u);
  packet.add_field<uint8_t>("type");
  packet.add_field<uint8_t>("n");
  // The pointer field takes its length from the value already read from "n" (byte 4 holds 2). So
  // data covers offsets 5 and 6, and "end" falls on offset 7.
  EXPECT_EQ(packet.add_field<uint8_t*>("data", packet.get_field("n")), 4u);
  packet.add_field<uint8_t>("end");
  // 2 + 1 + 1 + 1 + 2 + 1 = 8, which is the whole array.
  EXPECT_EQ(packet.used_length(), 8u);
  EXPECT_EQ(packet.get_field("start"), 0x464Cu);
  EXPECT_EQ(packet.get_field("case"), 7u);
  EXPECT_EQ(packet.get_field_ptr("data"), bytes + 5);
  // set_field writes straight through to the caller's array.
  packet.set_field("case", 9);
  EXPECT_EQ(bytes[2], 9);

  // Index 4 is the fifth field added, the same value add_field returned for "data". A pointer
  // field has read_pointer set and the scalar read left null.
  const Packet::Field& data = packet.fields()[4];
  EXPECT_EQ(data.offset, 5u);
  EXPECT_EQ(data.length, 2u);
  EXPECT_TRUE(data.pointer);
  EXPECT_EQ(data.read, nullptr);
  EXPECT_NE(data.read_pointer, nullptr);

  // The sub-packet lays its own fields over the pointer field's bytes, so its uint16 reads AA BB
  // as 0xBBAA. Asking again for the same field returns the same object.
  Packet& sub = packet.sub_packet("data");
  sub.add_field<uint16_t>("word");
  EXPECT_EQ(sub.get_field("word"), 0xBBAAu);
  EXPECT_EQ(&packet.sub_packet("data"), &sub);
}

// Each message includes the packet's name in parentheses. "bare" never had setup_buffer called, so
// add_field fails before any name or size check. "packet" uses 3 of its 4 bytes. A uint16 "wide"
// does not fit, but a uint8 duplicate "start" would, so the duplicate-name check is what rejects
// it.
TEST(PacketTest, EveryMisuseThrowsItsText) {
  uint8_t bytes[4] = {};
  Packet bare("Bare");
  Packet packet("Test");
  packet.setup_buffer(bytes, sizeof(bytes));
  packet.add_field<uint16_t>("start");
  packet.add_field<uint8_t*>("data", 1);
  const struct {
    std::function<void()> misuse;
    std::string text;
  } cases[] = {
      {[&] { packet.setup_buffer(nullptr, 4); },
       "Packet(Test)::setup_buffer(): parameter error(new_buffer: 0x0, buffer_size 4)"},
      {[&] { bare.add_field<uint8_t>("x"); },
       "Packet(Bare)::add_field(): buffer is not set. Should call Packet::setup_buffer() before this method.."},
      {[&] { packet.add_field<uint8_t>(""); }, "Packet(Test)::add_field(): field name is empty!"},
      {[&] { packet.add_field<uint8_t*>("p"); },
       "Packet(Test)::add_field(): field \"p\": length is needed for pointer-type field"},
      {[&] { packet.add_field<uint16_t>("wide"); },
       "Packet(Test)::add_field(): Packet is too short to add new field: \"wide\" (size: 0x2)"},
      {[&] { packet.add_field<uint8_t>("start"); },
       "Packet(Test)::add_field(): Error while adding new field: \"start\" (size: 0x1) - field already exists"},
      {[&] { packet.get_field("none"); }, "Packet(Test)::get_field(): field \"none\" not found"},
      {[&] { packet.get_field("data"); }, "Packet(Test)::get_field(): wrong method for pointer type field (data)."},
      {[&] { packet.set_field("data", 1); },
       "Packet(Test)::set_field(): wrong method for pointer type field (data)."},
      {[&] { packet.get_field_ptr("start"); },
       "Packet(Test)::get_field_ptr(): wrong method for non-pointer type field (start)."},
      {[&] { packet.sub_packet("start"); },
       "Packet(Test)::sub_packet(): can only create a sub-packet for fields of pointer type."},
      {[&] { packet.sub_packet("none"); }, "Packet(Test)::sub_packet(): field \"none\" does not exists!"},
  };
  // Messages are compared in full, so any change to the wording in Packet must be made here too.
  for (const auto& one : cases) EXPECT_EQ(Message(one.misuse), one.text);
}

// Pointer fields are dumped as hex bytes, at most 16 of them, then a skip marker. "data" starts at
// offset 2 and holds 02..29, and only 02..11 are shown. The 2-byte "tail" at 42 is shown whole.
// "start" reads 00 01 little-endian and prints as 0x100, with no leading zeros.
TEST(PacketTest, DumpCutsLongPointerFieldsShort) {
  uint8_t bytes[44] = {};
  // Each byte holds its own index, so every hex value in the dump shows its offset.
  for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<uint8_t>(i);
  Packet packet("Long");
  packet.setup_buffer(bytes, sizeof(bytes));
  packet.add_field<uint16_t>("start");
  packet.add_field<uint8_t*>("data", 40);
  packet.add_field<uint8_t*>("tail", 2);
  std::ostringstream out;
  out << packet;
  const std::string dump = out.str();
  EXPECT_NE(dump.find("Packet(Long) size: 44\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("[0] start uint16 offset: 0 length: 2 value: 0x100\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("[1] data uint8* offset: 2 length: 40 value: 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 "
                      "(..skipping the rest of data..)\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("[2] tail uint8* offset: 42 length: 2 value: 2A 2B\n"), std::string::npos) << dump;
}

// Arguments are formatted printf-style, and what() keeps only the first 512 of the 600 characters.
TEST(GenericExceptionTest, MessagesStopAt512Characters) {
  const std::string long_text(600, 'x');
  const GenericException error("%s", long_text.c_str());
  EXPECT_EQ(std::string(error.what()), long_text.substr(0, 512));
  EXPECT_STREQ(GenericException("case %d", 4).what(), "case 4");
}

// BuildResponse fills out and returns the frame length: 7 fixed bytes plus the data length. Laid
// out, it is start (2 bytes), case, type, length, data, sum, end. Here each expected sum byte
// equals the length byte plus the data bytes: 1 + 1 = 2, and 0 with no data.
TEST(FactoryFrameTest, ResponsesAreBuiltFieldByField) {
  Packet packet("Response");
  uint8_t out[FactoryFrame::kMaxFrame] = {};
  const uint8_t one[] = {0x01};
  ASSERT_EQ(FactoryFrame::BuildResponse(packet, out, 0x21, one, 1), 8u);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x4C, 0x46, 0x21, 0x02, 0x01, 0x01, 0x02, 0xFF}));
  ASSERT_EQ(FactoryFrame::BuildResponse(packet, out, 0xC2, nullptr, 0), 7u);
  EXPECT_EQ(Bytes(out, out + 7), (Bytes{0x4C, 0x46, 0xC2, 0x02, 0x00, 0x00, 0xFF}));
  // One byte over kMaxData is refused with GenericException.
  const Bytes big(FactoryFrame::kMaxData + 1, 0);
  EXPECT_THROW(FactoryFrame::BuildResponse(packet, out, 1, big.data(), big.size()), GenericException);
}

// The fields are laid over the caller's frame, so data points into it. Both the checksum read from
// the frame and the one computed are returned for the caller to compare: 2 + 5 + 9 = 0x10.
TEST(FactoryFrameTest, RequestsAreReadAndTheirChecksumComputed) {
  Bytes frame = {0x4C, 0x46, 0x0A, 0x01, 0x02, 0x05, 0x09, 0x10, 0xFF};
  Packet packet("Request");
  const FactoryFrame::Request request = FactoryFrame::ReadRequest(packet, frame.data(), frame.size());
  EXPECT_EQ(request.start, 0x464Cu);
  EXPECT_EQ(request.caseId, 10u);
  EXPECT_EQ(request.type, 1u);
  EXPECT_EQ(request.dataLength, 2u);
  EXPECT_EQ(request.data, frame.data() + 5);
  EXPECT_EQ(request.checksum, 0x10u);
  EXPECT_EQ(request.computedChecksum, 0x10u);
  EXPECT_EQ(request.end, 0xFFu);

  // A frame shorter than its length byte says cannot be laid out.
  Bytes cut = {0x4C, 0x46, 0x0A, 0x01, 0x09, 0x05, 0x10, 0xFF};
  // The length byte says 9, but only 8 bytes exist, so the data field does not fit and the layout
  // throws.
  EXPECT_THROW(FactoryFrame::ReadRequest(packet, cut.data(), cut.size()), GenericException);
}

// Feeds `bytes`; the frames completed and the bad ends met, in order.
std::vector<std::string> FeedAll(FrameReceiver& receiver, const Bytes& bytes) {
  std::vector<std::string> events;
  for (uint8_t byte : bytes) {
    // Each byte yields one result. frame() and frame_length() are read right after kFrame.
    switch (receiver.Feed(byte)) {
      case FrameReceiver::Result::kMore:
        break;
      case FrameReceiver::Result::kFrame:
        // Byte 2 of a frame is its case byte, as in the layout above.
        events.push_back("frame " + std::to_string(receiver.frame_length()) + " case " +
                         std::to_string(receiver.frame()[2]));
        break;
      case FrameReceiver::Result::kBadEnd:
        // bad_end() gives the byte found where the end byte belonged, for example 0xFE, shown as
        // 254.
        events.push_back("bad end " + std::to_string(receiver.bad_end()));
        break;
    }
  }
  return events;
}

// Each case gets a fresh receiver, so bytes held from one case cannot affect the next. Noise,
// including lone start bytes, is skipped before a real frame. Two frames in one write each
// complete. A wrong end byte is reported, and a length byte the buffer cannot hold yields no
// event.
TEST(FrameReceiverTest, FramesAfterNoiseInPiecesAndBackToBack) {
  const Bytes version = {0x4C, 0x46, 0x01, 0x01, 0x00, 0x00, 0xFF};
  const Bytes language = {0x4C, 0x46, 0x0A, 0x01, 0x01, 0x02, 0x03, 0xFF};
  const struct {
    const char* what;
    Bytes bytes;
    std::vector<std::string> events;
  } cases[] = {
      {"one frame", version, {"frame 7 case 1"}},
      {"after noise", [&] {
         Bytes b = {0x00, 0x4C, 0x4C, 0x13};
         b.insert(b.end(), version.begin(), version.end());
         return b;
       }(),
       {"frame 7 case 1"}},
      {"two in one write", [&] {
         Bytes b = version;
         b.insert(b.end(), language.begin(), language.end());
         return b;
       }(),
       {"frame 7 case 1", "frame 8 case 10"}},
      {"a wrong end byte", {0x4C, 0x46, 0x01, 0x01, 0x00, 0x00, 0xFE}, {"bad end 254"}},
      {"64 noise bytes", Bytes(64, 0x55), {}},
      {"a length too long for the buffer", {0x4C, 0x46, 0x01, 0x01, 0xFF}, {}},
  };
  for (const auto& one : cases) {
    FrameReceiver receiver;
    EXPECT_EQ(FeedAll(receiver, one.bytes), one.events) << one.what;
  }
}

TEST(FrameReceiverTest, AFrameInProgressSurvivesAndNoiseIsDroppedAtTheBufferEnd) {
  FrameReceiver receiver;
  const Bytes head = {0x4C, 0x46, 0x01};
  EXPECT_TRUE(FeedAll(receiver, head).empty());
  EXPECT_EQ(receiver.pending(), 3u);
  EXPECT_EQ(FeedAll(receiver, {0x01, 0x00, 0x00, 0xFF}), std::vector<std::string>{"frame 7 case 1"});
  EXPECT_EQ(receiver.pending(), 0u);

  // 63 bytes of noise are held; the 64th empties the buffer, and a frame
  // after it is read whole.
  EXPECT_TRUE(FeedAll(receiver, Bytes(63, 0x00)).empty());
  EXPECT_EQ(receiver.pending(), 63u);
  EXPECT_TRUE(FeedAll(receiver, {0x00}).empty());
  EXPECT_EQ(receiver.pending(), 0u);
  // The buffer was just emptied, so this frame is read from its first byte.
  EXPECT_EQ(FeedAll(receiver, {0x4C, 0x46, 0x01, 0x01, 0x00, 0x00, 0xFF}), std::vector<std::string>{"frame 7 case 1"});
}

}  // namespace
