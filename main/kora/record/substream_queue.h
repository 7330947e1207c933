// The live stream's two System V message queues between kora7 (the writer,
// which creates them when the sub-stream goes on and removes them when it
// goes off) and vistra (the reader, which opens them and never removes
// them). Both programs build and read the messages here, field by field.
//
// Video, key 2019, message type 1: a body of always 71680 bytes, the unit's
// length (i32, little-endian) and a 71676-byte data area holding the H.264
// access unit (a key frame preceded by SPS/PPS); units over 71672 bytes are
// never sent.
// Audio, key 2020, message type 2: the body is the raw AAC frame itself (no
// length field, no ADTS header), at most 71672 bytes.
#ifndef MAIN_KORA_RECORD_SUBSTREAM_QUEUE_H_
#define MAIN_KORA_RECORD_SUBSTREAM_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace substream {

constexpr int kVideoKey = 2019;
constexpr int kAudioKey = 2020;
constexpr long kVideoType = 1;
constexpr long kAudioType = 2;
constexpr size_t kLengthSize = 4;
constexpr size_t kVideoBodySize = 71680;
constexpr size_t kVideoDataArea = kVideoBodySize - kLengthSize;
// The largest unit either queue carries.
constexpr size_t kMaxUnitSize = 71672;
// The largest AAC-LC mono frame (6144 bits per channel).
constexpr size_t kMaxAudioFrame = 768;
// Both programs run as root; nobody else may watch the cabin or inject frames.
constexpr int kQueueMode = 0600;

// A message as msgsnd/msgrcv take it: the type, then the body.
struct Message {
  long type = 0;
  uint8_t body[kVideoBodySize];
};

// Fills `message` with a video message for `unit`; the body length to send
// (always kVideoBodySize), or 0 when the unit is too long to be sent.
size_t BuildVideoMessage(const uint8_t* unit, size_t size, Message& message);
// Fills `message` with an audio message; the body length to send, or 0 when
// the frame is empty or too long.
size_t BuildAudioMessage(const uint8_t* frame, size_t size, Message& message);

// What a received body holds.
enum class BodyCheck {
  kUnit,         // `unit` / `size` name the access unit or frame
  kShort,        // video: not even the length word arrived
  kBadLength,    // video: a length below 0 or beyond the bytes received
  kEmpty,        // no bytes at all
  kOversized,    // audio: longer than any AAC-LC mono frame
};

struct ReceivedUnit {
  BodyCheck check = BodyCheck::kEmpty;
  const uint8_t* unit = nullptr;
  size_t size = 0;
};

// `received` is what msgrcv answered (bytes of the body that arrived).
ReceivedUnit ReadVideoBody(const uint8_t* body, size_t received);
ReceivedUnit ReadAudioBody(const uint8_t* body, size_t received);

const char* BodyCheckName(BodyCheck check);

}  // namespace substream

#endif  // MAIN_KORA_RECORD_SUBSTREAM_QUEUE_H_
