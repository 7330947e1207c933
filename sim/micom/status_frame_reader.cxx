/*
 * Reassembles the status frame pair. The first frame stores the flags and two name bytes and arms
 * the reader; the second fills the other eight name bytes and reports the pair complete. Describe
 * and Name turn the stored bytes into text.
 */
#include "sim/micom/status_frame_reader.h"

#include <cstring>

namespace {

// The flags of the first frame's bytes 0 and 1, bit by bit.
constexpr const char* kFlagNames[] = {
    "drowsiness", "distraction", "yawning", "phone", "smoking", "absence", "camera covered", "error",
    "event 0x20000", "no seat belt",
};

constexpr size_t kDataBytes = 8;

}  // namespace

bool StatusFrameReader::Take(uint32_t id, const uint8_t* data, size_t length) {
  if (length < kDataBytes) return false;
  if (id == mFirstId) {
    // Little-endian: bytes 0x05 and 0x01 give flags 0x0105, which sets bits 0, 2 and 8
    // (drowsiness, phone, event 0x20000).
    mFlags = static_cast<uint16_t>(data[0] | (data[1] << 8));
    mName[0] = data[6];
    mName[1] = data[7];
    mHaveFirst = true;
    return false;
  }
  // A second frame with no first before it is ignored, and a repeated first overwrites the stored
  // flags and name bytes.
  if (id != mSecondId || !mHaveFirst) return false;
  std::memcpy(mName + 2, data, kDataBytes);
  mHaveFirst = false;
  return true;
}

std::string StatusFrameReader::Describe(uint16_t flags) {
  std::string text;
  for (size_t bit = 0; bit < sizeof(kFlagNames) / sizeof(kFlagNames[0]); ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    if (!text.empty()) text += ", ";
    text += kFlagNames[bit];
  }
  return text.empty() ? "none" : text;
}

std::string StatusFrameReader::Name() const {
  std::string name;
  for (uint8_t byte : mName) {
    if (byte == 0) break;
    name += (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '.';
  }
  return name;
}
