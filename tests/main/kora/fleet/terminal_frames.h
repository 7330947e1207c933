// Frames as the fleet terminal sends them, for the receiver's tests and the
// fuzzer's seeds: sums and CRCs filled in.
#ifndef TESTS_MAIN_KORA_FLEET_TERMINAL_FRAMES_H_
#define TESTS_MAIN_KORA_FLEET_TERMINAL_FRAMES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/fleet/fms_frames.h"

namespace terminal {

using Bytes = std::vector<uint8_t>;

// Callers pass the index of the first summed byte and of the byte just before the sum's slot.
inline uint8_t Sum(const Bytes& f, size_t first, size_t last) {
  return FmsFrames::CalcCSum(f.data(), static_cast<int>(first), static_cast<int>(last));
}

// A six-byte frame 'Q','y','E', command, sum, '_'; the sum slot starts at 0 and is filled last,
// from bytes 1 to 3.
inline Bytes Command(uint8_t command) {
  Bytes f = {'Q', 'y', 'E', command, 0, '_'};
  f[4] = Sum(f, 1, 3);
  return f;
}

inline Bytes Ack(uint8_t code) { return {0x1A, code, 'y', ']'}; }

inline Bytes SnapshotStoreRequest() { return {'Z', 'y', 'B', ']'}; }

// The basic settings frame: bytes 3..29 as given (zero otherwise).
inline Bytes Basic(const Bytes& body = {}) {
  // Bytes 0..2 hold the header, 30 the sum and 31 the '_'. Only the first 27 body bytes fit in
  // 3..29; a 30-byte body loses its last three.
  Bytes f(32, 0);
  f[0] = 'Q';
  f[1] = 'y';
  f[2] = 'A';
  for (size_t i = 0; i < body.size() && 3 + i < 30; ++i) f[3 + i] = body[i];
  f[30] = Sum(f, 1, 29);
  f[31] = '_';
  return f;
}

// The given frame is cut or zero-padded to 141 bytes, and its first three bytes are overwritten by
// the header.
inline Bytes NewConfig(Bytes frame) {
  frame.resize(141, 0);
  frame[0] = 'Q';
  frame[1] = 'y';
  frame[2] = 'c';
  frame[139] = Sum(frame, 1, 138);
  frame[140] = '_';
  return frame;
}

// Layout: 'Q','y',3,0,mode; the name in a 10-byte zero-padded field (longer names cut); the data
// length big-endian in bytes 15..16, keeping only its low 16 bits; the data from byte 17; a sum
// over the data bytes only; then ']'.
inline Bytes FaceIds(uint8_t mode, const std::string& name, const Bytes& data) {
  Bytes f = {'Q', 'y', 3, 0, mode};
  Bytes field(10, 0);
  for (size_t i = 0; i < name.size() && i < 10; ++i) field[i] = static_cast<uint8_t>(name[i]);
  f.insert(f.end(), field.begin(), field.end());
  f.push_back(static_cast<uint8_t>(data.size() >> 8));
  f.push_back(static_cast<uint8_t>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(Sum(f, 17, f.size() - 1));
  f.push_back(']');
  return f;
}

// A vehicle profile frame; `declared` overrides the length field.
inline Bytes Profile(const Bytes& data, int64_t declared = -1) {
  // A negative `declared` means the real size. Any other value goes into the big-endian length
  // field unchecked, so 1000 with four data bytes gives a frame that claims more than it carries.
  Bytes f = {'Q', 'y', 'C', 0, 0, 0, 0};
  bytecodec::PutBe32(f.data() + 3, static_cast<uint32_t>(declared < 0 ? data.size() : declared));
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(Sum(f, 7, f.size() - 1));
  f.push_back(0);
  return f;
}

// Bytes 3..18 hold four big-endian words: data size, index, total and count. The sum covers only
// the data from byte 19. `badSum` adds 1 after the uint8_t wrap, so the trailing sum is always off
// by one.
inline Bytes FirmwareBlock(const Bytes& data, uint32_t index, uint32_t total, uint32_t count, bool badSum = false) {
  Bytes f(19, 0);
  f[0] = 'Q';
  f[1] = 'y';
  f[2] = 'D';
  bytecodec::PutBe32(f.data() + 3, static_cast<uint32_t>(data.size()));
  bytecodec::PutBe32(f.data() + 7, index);
  bytecodec::PutBe32(f.data() + 11, total);
  bytecodec::PutBe32(f.data() + 15, count);
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(static_cast<uint8_t>(Sum(f, 19, f.size() - 1) + (badSum ? 1 : 0)));
  f.push_back(0);
  return f;
}

// The tracker's position packet (command 0) or another command.
inline Bytes TrackerPosition(uint16_t id, const uint8_t bcd[6], uint8_t speed, int32_t lat, int32_t lon,
                             uint8_t command = 0, bool badCrc = false) {
  // 26 bytes in all. The little-endian length 19 counts bytes 5..23: id, command, the constant 1
  // at byte 8, six BCD bytes, speed, then lat and lon. The CRC over bytes 0..23 sits low byte
  // first at 24, and `badCrc` flips its lowest bit.
  Bytes f(26, 0);
  f[0] = 0xAA;
  f[1] = 0x55;
  f[2] = 1;
  bytecodec::PutLe16(f.data() + 3, 19);
  bytecodec::PutLe16(f.data() + 5, id);
  f[7] = command;
  f[8] = 1;
  for (size_t i = 0; i < 6; ++i) f[9 + i] = bcd[i];
  f[15] = speed;
  bytecodec::PutLe32(f.data() + 16, static_cast<uint32_t>(lat));
  bytecodec::PutLe32(f.data() + 20, static_cast<uint32_t>(lon));
  const uint16_t crc = static_cast<uint16_t>(bytecodec::Crc16CcittFalse(f.data(), 24) ^ (badCrc ? 1 : 0));
  bytecodec::PutLe16(f.data() + 24, crc);
  return f;
}

inline Bytes Relay(const Bytes& data) {
  // FmsFrames::Relay itself builds the frame, with 'Q' as its first argument.
  const std::vector<uint8_t> frame = FmsFrames::Relay('Q', data.data(), data.size());
  return frame;
}

// Appends the parts in order, so several frames can reach the receiver in one buffer.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace terminal

#endif  // TESTS_MAIN_KORA_FLEET_TERMINAL_FRAMES_H_
