/*
 * Creates, copies and fills QPacket. Packet bytes are shared through FFmpeg references; the extra
 * buffer is copied for each packet.
 */
#include "main/kora/record/qpacket.h"

#include <cstring>

QPacket::QPacket() : packet(av_packet_alloc()) {}

QPacket::~QPacket() { av_packet_free(&packet); }

QPacketPtr QPacket::FromBytes(const void* data, int size, bool key, const timeval& time, int channel) {
  if (size < 0) return nullptr;
  auto result = std::make_shared<QPacket>();
  // av_new_packet allocates size bytes plus zeroed padding with a reference-counted buffer; size 0
  // is allowed.
  if (result->packet == nullptr || av_new_packet(result->packet, size) != 0) return nullptr;
  if (size > 0) std::memcpy(result->packet->data, data, static_cast<size_t>(size));
  if (key) result->packet->flags |= AV_PKT_FLAG_KEY;
  result->time = time;
  result->channel = channel;
  return result;
}

QPacketPtr QPacket::Copy() const {
  auto copy = std::make_shared<QPacket>();
  // av_packet_ref shares the source's buffer instead of copying its bytes.
  if (copy->packet == nullptr || packet == nullptr || av_packet_ref(copy->packet, packet) != 0) return nullptr;
  copy->time = time;
  copy->queued = queued;
  copy->channel = channel;
  // The copy gets its own extra bytes, so either packet can replace or free them alone.
  copy->SetExtra(extra.get(), extraSize);
  return copy;
}

void QPacket::SetExtra(const void* data, uint32_t size) {
  extra.reset();
  extraSize = 0;
  if (data == nullptr || size == 0) return;
  extra = std::make_unique<uint8_t[]>(size);
  std::memcpy(extra.get(), data, size);
  extraSize = size;
}
