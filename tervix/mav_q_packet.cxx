#include "tervix/mav_q_packet.h"

#include <climits>

namespace tervix {

MavQPacket::MavQPacket() : pkt(av_packet_alloc()) {}

MavQPacket::~MavQPacket() { av_packet_free(&pkt); }

bool MavQPacket::CopyFrom(const uint8_t* data, size_t size) {
  if (pkt == nullptr || data == nullptr || size == 0 || size > INT_MAX) return false;
  // A packet that does not own its bytes: referencing it copies them.
  AVPacket* borrowed = av_packet_alloc();
  if (borrowed == nullptr) return false;
  borrowed->data = const_cast<uint8_t*>(data);
  borrowed->size = static_cast<int>(size);
  av_packet_unref(pkt);
  const bool copied = av_packet_ref(pkt, borrowed) == 0;
  borrowed->data = nullptr;
  av_packet_free(&borrowed);
  return copied;
}

}  // namespace tervix
