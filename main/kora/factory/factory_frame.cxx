/*
 * Reads and writes factory frames by laying a Packet over a byte buffer and declaring the fields
 * in frame order: the head first, then the tail, sized by the data length. The data field's size
 * is known only once data_length is read, so the tail's offsets depend on it.
 */
#include "main/kora/factory/factory_frame.h"

#include <cstring>

#include "main/kora/base/byte_codec.h"

uint8_t FactoryFrame::Checksum(const uint8_t* data, size_t n) {
  // Example: n = 2 with data bytes summing to 3 gives 5; the cast keeps the low byte of the total.
  return static_cast<uint8_t>(n + (n > 0 ? bytecodec::Sum8(data, n) : 0));
}

void FactoryFrame::AddHead(Packet& packet) {
  packet.add_field<uint16_t>("start");
  packet.add_field<uint8_t>("case");
  packet.add_field<uint8_t>("type");
  packet.add_field<uint8_t>("data_length");
}

void FactoryFrame::AddTail(Packet& packet, unsigned n) {
  // A pointer field needs a length: a frame without data has none.
  if (n > 0) packet.add_field<uint8_t*>("data", n);
  packet.add_field<uint8_t>("checksum");
  packet.add_field<uint8_t>("end");
}

FactoryFrame::Request FactoryFrame::ReadRequest(Packet& packet, uint8_t* frame, size_t length) {
  packet.setup_buffer(frame, static_cast<unsigned>(length));
  AddHead(packet);
  Request request;
  request.start = packet.get_field("start");
  request.caseId = packet.get_field("case");
  request.type = packet.get_field("type");
  request.dataLength = packet.get_field("data_length");
  // The tail is declared only after the length is read, because its offsets depend on it.
  AddTail(packet, request.dataLength);
  if (request.dataLength > 0) request.data = packet.get_field_ptr("data");
  request.checksum = packet.get_field("checksum");
  request.end = packet.get_field("end");
  // The checksum is recomputed over the data as read, so a caller can compare it with the received
  // checksum byte.
  request.computedChecksum = Checksum(request.data, request.dataLength);
  return request;
}

size_t FactoryFrame::BuildResponse(Packet& packet, uint8_t* out, uint8_t caseId, const uint8_t* data, size_t n) {
  // Every response is laid over the full kMaxFrame buffer; used_length gives the bytes actually
  // laid out, 7 + n.
  packet.setup_buffer(out, kMaxFrame);
  AddHead(packet);
  AddTail(packet, static_cast<unsigned>(n));
  packet.set_field("start", kStart);
  packet.set_field("case", caseId);
  packet.set_field("type", kResponseType);
  packet.set_field("data_length", static_cast<unsigned>(n));
  if (n > 0) std::memcpy(packet.get_field_ptr("data"), data, n);
  packet.set_field("checksum", Checksum(data, n));
  packet.set_field("end", kEnd);
  return packet.used_length();
}
