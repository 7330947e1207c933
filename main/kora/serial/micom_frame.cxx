/*
 * Builds and checks micro-controller frames. Each builder lays its payload into a zeroed array,
 * and WithPayload adds the head, the id, the checksum and the trailer through Seal. IsValid and
 * Word read received frames.
 */
#include "main/kora/serial/micom_frame.h"

#include <algorithm>
#include <cstring>

#include "main/kora/base/byte_codec.h"

MicomFrame::Bytes MicomFrame::Make(uint8_t id) { return WithPayload(id, nullptr, 0); }

MicomFrame::Bytes MicomFrame::WithWord(uint8_t id, uint32_t word) {
  uint8_t payload[4];
  bytecodec::PutBe32(payload, word);
  return WithPayload(id, payload, sizeof(payload));
}

MicomFrame::Bytes MicomFrame::WithByteAndWord(uint8_t id, uint8_t byte, uint32_t word) {
  uint8_t payload[5] = {byte};
  bytecodec::PutBe32(payload + 1, word);
  return WithPayload(id, payload, sizeof(payload));
}

MicomFrame::Bytes MicomFrame::WithPayload(uint8_t id, const uint8_t* payload, size_t length) {
  Bytes frame{};
  frame[0] = kHead0;
  frame[1] = kHead1;
  frame[kIdAt] = id;
  // Payload bytes past twelve are dropped, and a null payload leaves the payload bytes zero.
  if (payload != nullptr) std::memcpy(frame.data() + kPayloadAt, payload, std::min(length, kPayloadSize));
  Seal(frame);
  return frame;
}

void MicomFrame::Seal(Bytes& frame) {
  // Example: Make(13) sums 0x55 + 0xAA + 13 = 268, and 268 mod 256 = 12, so the checksum byte is
  // 0x0C.
  frame[kChecksumAt] = Checksum(frame.data());
  frame[kTrailerAt] = kTrailer;
}

uint8_t MicomFrame::Checksum(const uint8_t* frame) { return bytecodec::Sum8(frame, kChecksumAt); }

bool MicomFrame::IsValid(const uint8_t* frame, size_t length) {
  return frame != nullptr && length >= kSize && frame[0] == kHead0 && frame[1] == kHead1 &&
         frame[kTrailerAt] == kTrailer && frame[kChecksumAt] == Checksum(frame);
}

uint32_t MicomFrame::Word(const uint8_t* frame, size_t offset) {
  // Offsets past 11 would reach the checksum byte, so they read as 0.
  return offset + 4 <= kChecksumAt ? bytecodec::GetBe32(frame + offset) : 0;
}
