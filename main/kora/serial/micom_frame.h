// The micro-controller's 17-byte frame, the same on both serial lines and in
// both directions:
//
//   0     0x55
//   1     0xAA
//   2     frame id
//   3-14  payload (bytes the id does not use are 0; numbers big-endian)
//   15    checksum: sum of bytes 0 to 14, modulo 256
//   16    0x0F
//
// Frames are built and read here, field by field.
#ifndef MAIN_KORA_SERIAL_MICOM_FRAME_H_
#define MAIN_KORA_SERIAL_MICOM_FRAME_H_

#include <array>
#include <cstddef>
#include <cstdint>

// Frame ids of the transmit line (/dev/ttyS4), both directions.
enum MicomFrameId : uint8_t {
  kMicomSpeedSource = 3,     // byte 3 speed mode, bytes 4-7 the speed's CAN identifier
  kMicomLeftTurnId = 4,      // bytes 3-6
  kMicomRightTurnId = 5,     // bytes 3-6
  kMicomCanBaudRate = 6,     // bytes 3-6; back: the baud rate acknowledged
  kMicomIdsAcknowledged = 7, // back only: the CAN identifiers acknowledged
  kMicomKeepAlive = 11,      // byte 3 = 1
  kMicomVersion = 13,        // no payload; back: byte 3 major, byte 4 minor
  kMicomBrakeId = 14,        // bytes 3-6
  kMicomRpmId = 15,          // bytes 3-6
  kMicomSuperCap = 16,       // no payload; back: bytes 3-6 the voltage
};

class MicomFrame {
 public:
  static constexpr size_t kSize = 17;
  static constexpr uint8_t kHead0 = 0x55;
  static constexpr uint8_t kHead1 = 0xAA;
  static constexpr uint8_t kTrailer = 0x0F;
  static constexpr size_t kIdAt = 2;
  static constexpr size_t kPayloadAt = 3;
  static constexpr size_t kPayloadSize = 12;
  static constexpr size_t kChecksumAt = 15;
  static constexpr size_t kTrailerAt = 16;

  using Bytes = std::array<uint8_t, kSize>;

  // A frame with no payload.
  static Bytes Make(uint8_t id);
  // A frame whose bytes 3-6 hold `word`.
  static Bytes WithWord(uint8_t id, uint32_t word);
  // A frame whose byte 3 holds `byte` and bytes 4-7 `word`.
  static Bytes WithByteAndWord(uint8_t id, uint8_t byte, uint32_t word);
  // A frame with `length` (at most kPayloadSize) payload bytes.
  static Bytes WithPayload(uint8_t id, const uint8_t* payload, size_t length);

  // Sum of bytes 0 to 14.
  static uint8_t Checksum(const uint8_t* frame);
  // kSize bytes with head, trailer and checksum right.
  static bool IsValid(const uint8_t* frame, size_t length);

  static uint8_t Id(const uint8_t* frame) { return frame[kIdAt]; }
  // The big-endian word at `offset` (3 to 11).
  static uint32_t Word(const uint8_t* frame, size_t offset);

 private:
  static void Seal(Bytes& frame);
};

#endif  // MAIN_KORA_SERIAL_MICOM_FRAME_H_
