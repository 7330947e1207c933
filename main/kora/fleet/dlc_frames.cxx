/*
 * Builds every outgoing frame through Frame, which the encoders call with a one- or two-byte head.
 * Checksum also serves the decoder and BlockLength.
 */
#include "main/kora/fleet/dlc_frames.h"

uint16_t DlcFrames::Checksum(const uint8_t* data, size_t len) {
  uint16_t sum = 0;
  // The sum wraps modulo 65536.
  for (size_t i = 0; i < len; ++i) sum = static_cast<uint16_t>(sum + data[i]);
  return sum;
}

int DlcFrames::DLECount(const uint8_t* data, size_t len) {
  int count = 0;
  for (size_t i = 0; i < len; ++i) count += data[i] == kDle ? 1 : 0;
  return count;
}

std::vector<uint8_t> DlcFrames::Frame(const uint8_t* head, size_t headLen, const uint8_t* payload, size_t len,
                                      bool stuff) {
  std::vector<uint8_t> frame = {kDle, kStx};
  // Room for the stuffed copies plus two start, two head, two sum and two end bytes.
  frame.reserve(len + static_cast<size_t>(DLECount(payload, len)) + 8);
  frame.insert(frame.end(), head, head + headLen);
  for (size_t i = 0; i < len; ++i) {
    frame.push_back(payload[i]);
    if (stuff && payload[i] == kDle) frame.push_back(kDle);
  }
  // Two 16-bit sums added with wrap equal one sum over all bytes; stuffed copies are never
  // counted.
  const uint16_t sum = static_cast<uint16_t>(Checksum(head, headLen) + Checksum(payload, len));
  frame.push_back(static_cast<uint8_t>(sum >> 8));
  frame.push_back(static_cast<uint8_t>(sum & 0xFF));
  frame.push_back(kDle);
  frame.push_back(kEtx);
  return frame;
}

std::vector<uint8_t> DlcFrames::EncodeDlc(const uint8_t* payload, size_t len, bool noStuff) {
  const uint8_t head[] = {kTypeData, 0x01};
  return Frame(head, sizeof(head), payload, len, !noStuff);
}

std::vector<uint8_t> DlcFrames::EncodeDlcSNP(uint8_t sub, const uint8_t* payload, size_t len) {
  const uint8_t head[] = {kTypeSnapshot, sub};
  if (sub != kSnpData) len = 0;
  return Frame(head, sizeof(head), payload, len, true);
}

std::vector<uint8_t> DlcFrames::Ack() {
  const uint8_t head[] = {kTypeAck};
  return Frame(head, sizeof(head), nullptr, 0, false);
}

std::vector<uint8_t> DlcFrames::Nack() {
  const uint8_t head[] = {kTypeNack, 0x01};
  return Frame(head, sizeof(head), nullptr, 0, false);
}

size_t DlcFrames::BlockLength(const uint8_t* data, size_t want) {
  const uint16_t head = kTypeSnapshot + kSnpData;
  // The snapshot head always sums to 0xFF. Example: bytes 05 0C with want 2 give 0x0110, whose low
  // byte is 0x10, so n drops to 1 and 0x0104 passes. When no length passes, `want` is returned
  // uncut.
  for (size_t n = want; n >= 1; --n) {
    const uint16_t sum = static_cast<uint16_t>(head + Checksum(data, n));
    if ((sum >> 8) != kDle && (sum & 0xFF) != kDle) return n;
  }
  return want;
}

// Rounds up: a 1000-byte image plus 7 date bytes is 1007 bytes, which needs 5 blocks.
size_t DlcFrames::NominalBlockCount(size_t imageSize) { return (imageSize + kDateBytes + kMaxBlock - 1) / kMaxBlock; }
