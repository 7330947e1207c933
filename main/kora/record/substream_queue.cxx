/*
 * Packs and unpacks the live-stream message bodies, so the writer and the reader agree byte for
 * byte. Builders refuse oversized input by returning 0. Readers never fail: they sort what msgrcv
 * delivered into a BodyCheck.
 */
#include "main/kora/record/substream_queue.h"

#include <cstring>

#include "main/kora/base/byte_codec.h"

namespace substream {

size_t BuildVideoMessage(const uint8_t* unit, size_t size, Message& message) {
  // The cap of 71672 is below the data area of 71676, so the clearing length below never goes
  // negative.
  if (size > kMaxUnitSize) return 0;
  message.type = kVideoType;
  // The length is written little-endian whatever the host's byte order.
  bytecodec::PutLe32(message.body, static_cast<uint32_t>(size));
  if (size > 0) std::memcpy(message.body + kLengthSize, unit, size);
  // The rest of the area travels too: cleared, so no earlier frame leaks.
  std::memset(message.body + kLengthSize + size, 0, kVideoDataArea - size);
  // The full body goes out whatever the unit's size: a 1000-byte unit still sends 71680 bytes.
  return kVideoBodySize;
}

size_t BuildAudioMessage(const uint8_t* frame, size_t size, Message& message) {
  // Empty audio is refused, whereas a video unit of size 0 gives a message with length 0.
  if (size == 0 || size > kMaxUnitSize) return 0;
  message.type = kAudioType;
  std::memcpy(message.body, frame, size);
  return size;
}

ReceivedUnit ReadVideoBody(const uint8_t* body, size_t received) {
  ReceivedUnit result;
  if (received == 0) return result;
  if (received < kLengthSize) {
    result.check = BodyCheck::kShort;
    return result;
  }
  // Reading the word as signed turns a length with the high bit set negative, so it is rejected.
  const int32_t length = static_cast<int32_t>(bytecodec::GetLe32(body));
  // Here `received` is at least 4, so the subtraction cannot wrap. A received body of 71680 allows
  // a length up to 71676.
  if (length < 0 || static_cast<size_t>(length) > received - kLengthSize) {
    result.check = BodyCheck::kBadLength;
    return result;
  }
  result.check = length == 0 ? BodyCheck::kEmpty : BodyCheck::kUnit;
  result.unit = body + kLengthSize;
  result.size = static_cast<size_t>(length);
  return result;
}

ReceivedUnit ReadAudioBody(const uint8_t* body, size_t received) {
  ReceivedUnit result;
  if (received == 0) return result;
  // This bound is tighter than the writer's 71672-byte limit.
  if (received > kMaxAudioFrame) {
    result.check = BodyCheck::kOversized;
    return result;
  }
  result.check = BodyCheck::kUnit;
  result.unit = body;
  result.size = received;
  return result;
}

const char* BodyCheckName(BodyCheck check) {
  switch (check) {
    case BodyCheck::kUnit: return "unit";
    case BodyCheck::kShort: return "no length word";
    case BodyCheck::kBadLength: return "length beyond the message";
    case BodyCheck::kEmpty: return "empty";
    case BodyCheck::kOversized: return "longer than an AAC frame";
  }
  return "?";
}

}  // namespace substream
