#include "main/kora/algorithm/packet_ipc.h"

PacketIPC PacketIPC::Request(uint32_t sequence, uint16_t id, const void* payload, size_t size) {
  PacketIPC packet;
  packet.sequence = sequence;
  // The kind goes in the high half and the id in the low half, so id 7 gives 0x00010007.
  packet.command = (kKindRequest << 16) | id;
  packet.length = static_cast<uint32_t>(size);
  const auto* bytes = static_cast<const uint8_t*>(payload);
  // The payload is copied only when size is positive, so a null payload with size 0 is accepted.
  if (size > 0) packet.data.assign(bytes, bytes + size);
  return packet;
}
