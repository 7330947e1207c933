/*
 * Reads and builds the fields of a TPacket frame. The accessors decode little-endian fields
 * straight from `buf`. TPacketLengthFor picks L from the command table or from the frame itself.
 * MakeHeaderCrc writes the header and the CRC with that L, and CRC_Check tests a received frame
 * against the L it carries. Begin must run before the builders fill the payload, and MakeHeaderCrc
 * after them, because the CRC covers the payload.
 */
#include "main/kora/fleet/tpacket.h"

#include <cstring>

#include "main/kora/base/byte_codec.h"

namespace {

// The fixed payload length L of each message the box sends.
struct FixedLength {
  uint8_t command;
  uint16_t length;
};
// A command found here always gets this L, whatever the frame holds; for example 0x06 gives L 226
// and a wire frame of 233 bytes.
constexpr FixedLength kFixedLengths[] = {
    {0x00, 36}, {0x01, 11}, {0x02, 21}, {0x04, 34}, {0x06, 226},
    {0x07, 45}, {0x0A, 19}, {0xF5, 6},  {0xF6, 6},
};
// 0x03 and 0x05 carry a data length (u16) and a block number (u16) before
// their data.
constexpr size_t kBlockOverhead = 7;

}  // namespace

uint16_t TPacket::length() const { return bytecodec::GetLe16(buf + 3); }

uint16_t TPacket::id() const { return bytecodec::GetLe16(buf + 5); }

size_t TPacket::payloadSize() const {
  const size_t l = length();
  // L below 3 cannot hold the id and command, so it reports no payload instead of wrapping the
  // unsigned subtraction; L 10 gives 7 payload bytes.
  return l < kMinLength ? 0 : l - kMinLength;
}

void TPacket::Begin(uint8_t command) {
  // Clears bytes 0..7 only (start, mark, L, id, command); the payload bytes keep whatever they
  // held until the builders write them.
  std::memset(buf, 0, kPayloadOffset);
  buf[7] = command;
  size = 0;
}

size_t TPacketLengthFor(const TPacket& packet) {
  const uint8_t command = packet.command();
  for (const FixedLength& fixed : kFixedLengths) {
    if (fixed.command == command) return fixed.length;
  }
  size_t length = packet.length();
  // The 7 added here counts id (2), command (1), data length (2) and block number (2); a data
  // length of 100 gives L 107 and a wire frame of 114 bytes.
  if (command == 0x03 || command == 0x05) length = bytecodec::GetLe16(packet.payload()) + kBlockOverhead;
  // Checking the range here keeps the CRC write at L+5 inside `buf`.
  if (length < TPacket::kMinLength || length > TPacket::kMaxLength) return 0;
  return length;
}

size_t MakeHeaderCrc(TPacket* packet, unsigned short id) {
  const size_t length = TPacketLengthFor(*packet);
  if (length == 0) {
    // A size of 0 marks the packet as not to be sent.
    packet->size = 0;
    return 0;
  }
  uint8_t* b = packet->buf;
  b[0] = TPacket::kStx0;
  b[1] = TPacket::kStx1;
  b[2] = TPacket::kMark;
  bytecodec::PutLe16(b + 3, static_cast<uint16_t>(length));
  bytecodec::PutLe16(b + 5, id);
  // L and id are written first because the CRC covers them; with L 11 the CRC covers bytes 0..15,
  // sits at 16..17, and the size becomes 18.
  bytecodec::PutLe16(b + length + 5, bytecodec::Crc16CcittFalse(b, length + 5));
  packet->size = length + 7;
  return packet->size;
}

int CRC_Check(const TPacket* packet) {
  const size_t length = packet->length();
  // A bad L from the wire is refused before the CRC is read at L+5, so the read stays inside
  // `buf`.
  if (length < TPacket::kMinLength || length > TPacket::kMaxLength) return 0;
  const uint8_t* b = packet->buf;
  return bytecodec::GetLe16(b + length + 5) == bytecodec::Crc16CcittFalse(b, length + 5) ? 1 : 0;
}
