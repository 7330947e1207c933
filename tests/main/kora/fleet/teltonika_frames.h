// Frames of the Teltonika link as the unit builds them, for the tests and
// fuzzers of the back-end: AA 55 20, L, id, command, payload, CRC-16
// (CCITT-FALSE, low byte first).
#ifndef TESTS_MAIN_KORA_FLEET_TELTONIKA_FRAMES_H_
#define TESTS_MAIN_KORA_FLEET_TELTONIKA_FRAMES_H_

#include <algorithm>
#include <cstdint>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/fleet/tpacket.h"

namespace teltonika {

using Bytes = std::vector<uint8_t>;

inline Bytes Frame(uint16_t id, uint8_t command, const Bytes& payload = {}) {
  const size_t length = payload.size() + 3;
  Bytes frame(length + 7);
  const uint8_t head[] = {0xAA, 0x55, 0x20};
  std::copy(head, head + 3, frame.begin());
  bytecodec::PutLe16(frame.data() + 3, static_cast<uint16_t>(length));
  bytecodec::PutLe16(frame.data() + 5, id);
  frame[7] = command;
  std::copy(payload.begin(), payload.end(), frame.begin() + 8);
  bytecodec::PutLe16(frame.data() + length + 5, bytecodec::Crc16CcittFalse(frame.data(), length + 5));
  return frame;
}

// A header declaring `length` with nothing after it.
inline Bytes Header(uint16_t length, uint16_t id = 1) {
  return {0xAA, 0x55, 0x20, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
}

inline TPacket Packet(const Bytes& frame) {
  TPacket packet;
  std::copy(frame.begin(), frame.end(), packet.buf);
  packet.size = frame.size();
  return packet;
}

inline Bytes Wire(const TPacket& packet) { return Bytes(packet.buf, packet.buf + packet.size); }

}  // namespace teltonika

#endif  // TESTS_MAIN_KORA_FLEET_TELTONIKA_FRAMES_H_
