// TPacket: one frame of the Teltonika link, as received or to be sent.
//
//   0  2  0xAA 0x55          5  2  message id (little-endian)
//   2  1  0x20               7  1  command
//   3  2  L (little-endian)  8  L-3 payload
//   L+5 2 CRC-16/CCITT-FALSE over bytes 0..L+4, low byte first
//
// L counts the bytes from offset 5 to the end of the payload, so a frame is
// L + 7 bytes long. The buffer holds the largest frame the link carries.
#ifndef MAIN_KORA_FLEET_TPACKET_H_
#define MAIN_KORA_FLEET_TPACKET_H_

#include <cstddef>
#include <cstdint>

struct TPacket {
  static constexpr size_t kCapacity = 8240;
  static constexpr size_t kHeaderSize = 7;     // up to the id, before the command
  static constexpr size_t kPayloadOffset = 8;
  static constexpr size_t kMinLength = 3;      // id and command, no payload
  static constexpr size_t kMaxLength = kCapacity - 8;
  static constexpr uint8_t kStx0 = 0xAA;
  static constexpr uint8_t kStx1 = 0x55;
  static constexpr uint8_t kMark = 0x20;

  uint8_t buf[kCapacity];
  // Bytes of the whole frame on the wire (L + 7).
  size_t size = 0;

  // The fields of a frame already in `buf` (no bounds beyond the buffer).
  uint16_t length() const;
  uint16_t id() const;
  uint8_t command() const { return buf[7]; }
  uint8_t* payload() { return buf + kPayloadOffset; }
  const uint8_t* payload() const { return buf + kPayloadOffset; }
  // L - 3: the payload bytes the frame carries (0 for a frame shorter
  // than that).
  size_t payloadSize() const;

  // Starts an outgoing frame of `command`: clears the header and payload
  // area the builders fill in. MakeHeaderCrc completes it.
  void Begin(uint8_t command);
};

// The payload length L of an outgoing frame of `command` (fixed by the
// command; 0x03 and 0x05 from the block's data length at payload offset 0;
// 0x09 and unknown commands keep the L already in the frame). 0 when the
// frame would not fit the buffer.
size_t TPacketLengthFor(const TPacket& packet);

// Writes 0xAA 0x55 0x20, L for the packet's command, `id` and the CRC, and
// records the wire length. 0 when the length does not fit (the packet is
// left unsendable, size 0), else the wire length.
size_t MakeHeaderCrc(TPacket* packet, unsigned short id);

// 1 when the CRC at L + 5 matches bytes 0..L+4 (and the frame fits), else 0.
int CRC_Check(const TPacket* packet);

#endif  // MAIN_KORA_FLEET_TPACKET_H_
