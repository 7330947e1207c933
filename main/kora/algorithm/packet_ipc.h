// PacketIPC: the unit on the algorithm socket. Six little-endian 32-bit
// fields without padding: start mark "SCPI", sequence, command (low half the
// message identifier, high half the kind: 1 request, 2 reply, 3 callback),
// data length, the data, end mark "ECPI". A packet is 20 + length bytes and
// a receiver holds a whole one in 65,536 bytes, so length is at most 65,516.
#ifndef MAIN_KORA_PACKET_IPC_H_
#define MAIN_KORA_PACKET_IPC_H_

#include <cstddef>
#include <cstdint>
#include <vector>

struct PacketIPC {
  static constexpr uint32_t kStartMark = 0x49504353;  // "SCPI"
  static constexpr uint32_t kEndMark = 0x49504345;    // "ECPI"
  static constexpr size_t kHeaderSize = 16;
  static constexpr size_t kOverhead = 20;  // header and end mark
  static constexpr size_t kBufferSize = 65536;
  static constexpr uint32_t kMaxLength = kBufferSize - kOverhead;  // 65,516

  static constexpr uint32_t kKindRequest = 1;
  static constexpr uint32_t kKindReply = 2;
  static constexpr uint32_t kKindCallback = 3;

  uint32_t start = kStartMark;
  uint32_t sequence = 0;
  uint32_t command = 0;
  uint32_t length = 0;
  std::vector<uint8_t> data;  // `length` bytes
  uint32_t end = kEndMark;

  uint16_t Id() const { return static_cast<uint16_t>(command & 0xFFFF); }
  uint16_t Kind() const { return static_cast<uint16_t>(command >> 16); }
  size_t Size() const { return kOverhead + length; }

  // A request packet: kind 1 and `id`, with a copy of the payload.
  static PacketIPC Request(uint32_t sequence, uint16_t id, const void* payload, size_t size);
};

#endif  // MAIN_KORA_PACKET_IPC_H_
