// The frames of the CAN path's micro-controller on /dev/ttyVMS0.
//
// From the micro-controller ('U' frames), 5 + n bytes:
//   'U', type letter ('H', 'I', 'P' to ']' except 'U'), '0' + n, n payload
//   bytes, checksum (two's complement of the sum of type, length and
//   payload), '_'.
// To it ('W' frames, no checksum):
//   command   'W' 'V' '3' command value-high value-low '_'
//   time      'W' 'X' '6' year-2000 month day hour minute second '_' (UTC)
//   firmware  'W' 'U' '1' 's' '_'
//
// MicomPacketAssembler finds 'U' frames in the byte stream: it bounds the
// length (0 to 251, so a frame fits the 256-byte buffer), asks each known
// type for at least its payload, tests the checksum where the type has a
// fixed length ('Z', '[' and '\\' carry none). After a candidate that fails
// it looks again from the byte after its 'U', and while a candidate still
// waits for its bytes a later whole frame wins, so noise that looks like a
// start never swallows a good frame that follows.
#ifndef FOMPKG_MICOM_PACKET_H_
#define FOMPKG_MICOM_PACKET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

namespace fompkg {

namespace micom_packet {

constexpr uint8_t kFrom = 'U';
constexpr uint8_t kTo = 'W';
constexpr uint8_t kTrailer = '_';
constexpr uint8_t kLengthBase = '0';
constexpr size_t kOverhead = 5;  // 'U', type, length, checksum, '_'
constexpr size_t kPayloadAt = 3;
constexpr size_t kBufferSize = 256;
constexpr int kMaxPayload = static_cast<int>(kBufferSize - kOverhead);  // 251

// The type letters a frame may carry.
bool IsType(uint8_t type);
// The least payload a type needs, and whether its checksum is tested; -1
// for a type this link does not know (passed on, not tested).
int MinPayload(uint8_t type);
bool ChecksumTested(uint8_t type);
// The checksum byte of a frame's type, length and payload.
uint8_t Checksum(const uint8_t* typeLengthPayload, size_t size);

// A whole 'U' frame of `type` with `size` payload bytes and its checksum (as
// the micro-controller builds them: its simulation and tests).
std::vector<uint8_t> FromMicom(uint8_t type, const uint8_t* payload, size_t size);

using CommandFrame = std::array<uint8_t, 7>;
using TimeFrame = std::array<uint8_t, 10>;
using FirmwareStartFrame = std::array<uint8_t, 5>;

CommandFrame Command(uint8_t command, uint16_t value);
// `utc`: the broken-down UTC time.
TimeFrame Time(const std::tm& utc);
FirmwareStartFrame FirmwareStart();

}  // namespace micom_packet

class MicomPacketAssembler {
 public:
  // Adds one received byte; true when it completed a good frame, which
  // frame() then holds until the next Add.
  bool Add(uint8_t byte);

  const uint8_t* frame() const { return mFrame.data(); }
  size_t frameSize() const { return mFrameSize; }
  size_t buffered() const { return mSize; }

 private:
  enum class Candidate { kNone, kWaiting, kBad, kGood };
  // Looks at the first frame start at or after `from`; `start` and `size`
  // tell where it is.
  Candidate Examine(size_t from, size_t* start, size_t* size) const;
  void Emit(size_t start, size_t size);
  void Discard(size_t count);

  std::array<uint8_t, micom_packet::kBufferSize> mBuffer{};
  size_t mSize = 0;
  std::array<uint8_t, micom_packet::kBufferSize> mFrame{};
  size_t mFrameSize = 0;
};

}  // namespace fompkg

#endif  // FOMPKG_MICOM_PACKET_H_
