/*
 * Builds frames for the micro-controller link and reassembles received 'U' frames byte by byte. A
 * type-rule table gives each known letter its least payload and whether its checksum is tested.
 * MicomPacketAssembler keeps unparsed bytes at the front of a fixed buffer. Add appends one byte
 * and loops over Examine: it drops bytes up to and including a bad candidate's 'U', and copies a
 * good frame out before removing it from the buffer.
 */
#include "fompkg/micom_packet.h"

#include <cstring>

#include "main/kora/base/byte_codec.h"

namespace fompkg {

namespace micom_packet {

namespace {

struct TypeRule {
  uint8_t type;
  int minPayload;
  bool checksum;
};

// The frames this link handles: their payload and whether their checksum is
// tested.
constexpr TypeRule kRules[] = {
    {'Q', 1, true}, {'R', 2, true},  {'S', 3, true},  {'T', 5, true},   {'V', 3, true},  {'W', 6, true},
    {'X', 2, true}, {'Y', 6, true},  {'Z', 1, false}, {'[', 0, false},  {'\\', 0, false}, {']', 10, true},
};

// Linear search. It returns nullptr for letters that IsType accepts but the table lacks: 'H', 'I'
// and 'P'.
const TypeRule* RuleOf(uint8_t type) {
  for (const TypeRule& rule : kRules) {
    if (rule.type == type) return &rule;
  }
  return nullptr;
}

}  // namespace

bool IsType(uint8_t type) { return type == 'H' || type == 'I' || (type >= 'P' && type <= ']' && type != 'U'); }

int MinPayload(uint8_t type) {
  const TypeRule* rule = RuleOf(type);
  return rule != nullptr ? rule->minPayload : -1;
}

bool ChecksumTested(uint8_t type) {
  const TypeRule* rule = RuleOf(type);
  return rule != nullptr && rule->checksum;
}

// With a sum of 0x86 the result is 0x7A. A sum of 0 gives 0x100, which the cast turns into 0.
uint8_t Checksum(const uint8_t* typeLengthPayload, size_t size) {
  return static_cast<uint8_t>(0x100 - bytecodec::Sum8(typeLengthPayload, size));
}

// The checksum covers everything after the leading 'U' once the payload is in, which is
// frame.size() - 1 bytes.
std::vector<uint8_t> FromMicom(uint8_t type, const uint8_t* payload, size_t size) {
  std::vector<uint8_t> frame;
  frame.reserve(size + kOverhead);
  frame.push_back(kFrom);
  frame.push_back(type);
  frame.push_back(static_cast<uint8_t>(kLengthBase + size));
  if (size != 0) frame.insert(frame.end(), payload, payload + size);
  frame.push_back(Checksum(frame.data() + 1, frame.size() - 1));
  frame.push_back(kTrailer);
  return frame;
}

CommandFrame Command(uint8_t command, uint16_t value) {
  return {kTo, 'V', '3', command, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF), kTrailer};
}

TimeFrame Time(const std::tm& utc) {
  const auto byte = [](int value) { return static_cast<uint8_t>(value & 0xFF); };
  return {kTo,
          'X',
          '6',
          byte(utc.tm_year + 1900 - 2000),
          byte(utc.tm_mon + 1),
          byte(utc.tm_mday),
          byte(utc.tm_hour),
          byte(utc.tm_min),
          byte(utc.tm_sec),
          kTrailer};
}

FirmwareStartFrame FirmwareStart() { return {kTo, 'U', '1', 's', kTrailer}; }

}  // namespace micom_packet

using namespace micom_packet;

MicomPacketAssembler::Candidate MicomPacketAssembler::Examine(size_t from, size_t* start, size_t* size) const {
  // Scans for kFrom followed by a byte that IsType accepts. *start ends at that 'U', or where the
  // scan stopped when there is none. *size is written only once the length byte is known.
  size_t s = from;
  while (s + 1 < mSize && !(mBuffer[s] == kFrom && IsType(mBuffer[s + 1]))) ++s;
  *start = s;
  if (s + 1 >= mSize) return Candidate::kNone;
  if (s + 2 >= mSize) return Candidate::kWaiting;
  const uint8_t type = mBuffer[s + 1];
  // The length byte is '0' + n. A '3' means three payload bytes and an 8-byte frame; a byte below
  // '0' gives a negative n.
  const int n = static_cast<int>(mBuffer[s + 2]) - kLengthBase;
  if (n < 0 || n > kMaxPayload || n < MinPayload(type)) return Candidate::kBad;
  *size = kOverhead + static_cast<size_t>(n);
  if (mSize - s < *size) return Candidate::kWaiting;
  const uint8_t* f = mBuffer.data() + s;
  if (f[*size - 1] != kTrailer) return Candidate::kBad;
  // The checksum byte sits at f[3 + n], after 'U', type, length and payload.
  if (ChecksumTested(type) && Checksum(f + 1, 2 + static_cast<size_t>(n)) != f[3 + n]) return Candidate::kBad;
  return Candidate::kGood;
}

void MicomPacketAssembler::Discard(size_t count) {
  if (count >= mSize) {
    mSize = 0;
    return;
  }
  std::memmove(mBuffer.data(), mBuffer.data() + count, mSize - count);
  mSize -= count;
}

// Copies the frame before Discard shifts the buffer. Every byte before the frame is dropped with
// it.
void MicomPacketAssembler::Emit(size_t start, size_t size) {
  std::memcpy(mFrame.data(), mBuffer.data() + start, size);
  mFrameSize = size;
  Discard(start + size);
}

bool MicomPacketAssembler::Add(uint8_t byte) {
  mFrameSize = 0;
  // A full buffer holds no frame: the oldest byte goes.
  if (mSize == mBuffer.size()) Discard(1);
  mBuffer[mSize++] = byte;
  for (;;) {
    size_t start = 0;
    size_t size = 0;
    const Candidate first = Examine(0, &start, &size);
    if (first == Candidate::kBad) {
      // Drops only up to the bad candidate's 'U', so the next pass still finds a real frame that
      // starts inside it.
      Discard(start + 1);
      continue;
    }
    if (first == Candidate::kGood) {
      Emit(start, size);
      return true;
    }
    // Nothing before the first possible start can begin a frame (a last 'U'
    // stays: it may).
    Discard(start);
    if (first == Candidate::kNone) return false;
    // The first start still waits for its bytes: a later frame that is whole
    // already wins (the first was noise that looked like a start).
    for (size_t from = 1;;) {
      // Index 0 holds the waiting start, so the scan begins at 1. Each later candidate that is not
      // good moves `from` past its 'U', and emitting a later frame also drops the waiting one.
      const Candidate later = Examine(from, &start, &size);
      if (later == Candidate::kNone) return false;
      if (later == Candidate::kGood) {
        Emit(start, size);
        return true;
      }
      from = start + 1;
    }
  }
}

}  // namespace fompkg
