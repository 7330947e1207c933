/*
 * Ring arithmetic and field-by-field codecs for the log index and frames. Positions step by whole
 * 266-byte frames from kRingStart. Encoders zero the reserved and unused bytes and end with a CRC
 * over the preceding bytes. Decoders copy the fields as stored and leave CRC checks to callers.
 */
#include "main/kora/system/log_ring_layout.h"

#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_reader.h"
#include "main/kora/base/byte_writer.h"

uint32_t LogRingLayout::Next(uint32_t position) {
  const uint64_t next = static_cast<uint64_t>(position) + kFrameSize;
  // Example: the last slot starts at 7339596, so next is 7339862. Adding 266 exceeds 0x700000
  // (7340032), so the position wraps to 124. 64-bit math prevents overflow near UINT32_MAX.
  return next + kFrameSize > kRingEnd ? kRingStart : static_cast<uint32_t>(next);
}

bool LogRingLayout::IsSlot(uint32_t position) {
  return position >= kRingStart && (position - kRingStart) % kFrameSize == 0 &&
         static_cast<uint64_t>(position) + kFrameSize <= kRingEnd;
}

LogIndex LogRingLayout::EmptyIndex() {
  LogIndex index{};
  index.spos = kRingStart;
  index.epos = kRingStart;
  // The scratch bytes are discarded; encoding only fills in the index's crc.
  uint8_t bytes[kIndexSize];
  EncodeIndex(&index, bytes);
  return index;
}

void LogRingLayout::EncodeIndex(LogIndex* index, uint8_t (&out)[kIndexSize]) {
  ByteWriter writer(out, sizeof(out));
  writer.Le32(index->spos);
  writer.Le32(index->epos);
  writer.Le32(index->last_index);
  writer.Zeros(sizeof(index->reserved));
  // Zeroing the struct's reserved bytes keeps the in-memory index equal to the encoded bytes.
  std::memset(index->reserved, 0, sizeof(index->reserved));
  index->crc = IndexCrc(out);
  writer.Le16(index->crc);
}

LogIndex LogRingLayout::DecodeIndex(const uint8_t (&in)[kIndexSize]) {
  ByteReader reader(in, sizeof(in));
  LogIndex index{};
  index.spos = reader.Le32();
  index.epos = reader.Le32();
  index.last_index = reader.Le32();
  reader.Bytes(index.reserved, sizeof(index.reserved));
  index.crc = reader.Le16();
  return index;
}

uint16_t LogRingLayout::IndexCrc(const uint8_t (&in)[kIndexSize]) {
  return bytecodec::Crc16CcittFalse(in, kIndexCrcOffset);
}

bool LogRingLayout::Normalise(LogIndex* index) {
  // kPastLastSlot is 7339862, which IsSlot rejects, so it must be mapped before the check.
  if (index->spos == kPastLastSlot) index->spos = kRingStart;
  return IsSlot(index->spos) && IsSlot(index->epos);
}

void LogRingLayout::EncodeFrame(uint32_t number, const char* line, uint8_t (&out)[kFrameSize]) {
  // A null line gives an empty frame. The cap at 254 leaves at least two zero text bytes.
  const size_t length = line == nullptr ? 0 : strnlen(line, kMaxLine);
  ByteWriter writer(out, sizeof(out));
  writer.Le32(number);
  writer.Le32(static_cast<uint32_t>(length));
  if (length > 0) writer.Bytes(line, length);
  writer.Zeros(kTextSize - length);
  writer.Le16(FrameCrc(out));
}

LogFrame LogRingLayout::DecodeFrame(const uint8_t (&in)[kFrameSize]) {
  ByteReader reader(in, sizeof(in));
  LogFrame frame{};
  frame.index = reader.Le32();
  frame.length = reader.Le32();
  reader.Bytes(frame.text, sizeof(frame.text));
  frame.crc = reader.Le16();
  return frame;
}

uint16_t LogRingLayout::FrameCrc(const uint8_t (&in)[kFrameSize]) {
  return bytecodec::Crc16CcittFalse(in, kFrameCrcOffset);
}

size_t LogRingLayout::TextLength(const LogFrame& frame) { return strnlen(frame.text, sizeof(frame.text)); }
