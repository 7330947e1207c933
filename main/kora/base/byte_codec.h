// The house toolkit for bytes on the wire and in flash: little/big-endian
// get and put, checksums (byte sums, CRC-16 variants, CRC-32, Fletcher-16)
// and BCD. Frames are built and read field by field with these, never by
// casting a packed struct onto received bytes.
#ifndef MAIN_KORA_BYTE_CODEC_H_
#define MAIN_KORA_BYTE_CODEC_H_

#include <cstddef>
#include <cstdint>

namespace bytecodec {

inline uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetLe64(const uint8_t* p) {
  return static_cast<uint64_t>(GetLe32(p)) | (static_cast<uint64_t>(GetLe32(p + 4)) << 32);
}
inline uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t GetBe64(const uint8_t* p) {
  return (static_cast<uint64_t>(GetBe32(p)) << 32) | static_cast<uint64_t>(GetBe32(p + 4));
}

inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
inline void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
}

// Sum of the bytes, cut to 8, 16 or 32 bits.
uint8_t Sum8(const void* data, size_t length);
uint16_t Sum16(const void* data, size_t length);
uint32_t Sum32(const void* data, size_t length);
// Exclusive-or of the bytes.
uint8_t Xor8(const void* data, size_t length);

// A CRC-16 variant: polynomial, initial value, reflection and final xor.
struct Crc16Params {
  uint16_t polynomial;
  uint16_t init;
  bool reflect;
  uint16_t xorOut;
};
uint16_t Crc16(const Crc16Params& params, const void* data, size_t length);

// CRC-16/CCITT-FALSE: 0x1021, init 0xFFFF, not reflected ("123456789" -> 0x29B1).
uint16_t Crc16CcittFalse(const void* data, size_t length);
// CRC-16/XMODEM: 0x1021, init 0 ("123456789" -> 0x31C3).
uint16_t Crc16Xmodem(const void* data, size_t length);
// CRC-16/KERMIT: 0x1021 reflected, init 0 ("123456789" -> 0x2189).
uint16_t Crc16Kermit(const void* data, size_t length);
// CRC-16/MODBUS: 0x8005 reflected, init 0xFFFF ("123456789" -> 0x4B37).
uint16_t Crc16Modbus(const void* data, size_t length);
// CRC-16/ARC: 0x8005 reflected, init 0 ("123456789" -> 0xBB3D).
uint16_t Crc16Arc(const void* data, size_t length);

// CRC-32 as zlib computes it ("123456789" -> 0xCBF43926); `crc` continues a
// running value (0 to start).
uint32_t Crc32(const void* data, size_t length, uint32_t crc = 0);

// Fletcher-16 (sums modulo 255; "abcde" -> 0xC8F0).
uint16_t Fletcher16(const void* data, size_t length);

// Binary-coded decimal of 0..99, and back (a nibble above 9 counts as is).
inline uint8_t ToBcd(uint8_t value) { return static_cast<uint8_t>(((value / 10) << 4) | (value % 10)); }
inline uint8_t FromBcd(uint8_t bcd) { return static_cast<uint8_t>((bcd >> 4) * 10 + (bcd & 0x0F)); }

}  // namespace bytecodec

#endif  // MAIN_KORA_BYTE_CODEC_H_
