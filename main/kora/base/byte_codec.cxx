/*
 * Computes the checksums declared in the header with bitwise loops and no lookup tables. It covers
 * byte sums that wrap at the result width, an xor, a parameterised CRC-16 with named presets, the
 * reflected CRC-32 and Fletcher-16. Each function reads only its length bytes and keeps no state
 * between calls.
 */
#include "main/kora/base/byte_codec.h"

namespace bytecodec {

namespace {

template <typename T>
T SumBytes(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  T sum = 0;
  // The cast wraps every step, so Sum8 of 0xFF and 0x02 is 0x01.
  for (size_t i = 0; i < length; ++i) sum = static_cast<T>(sum + p[i]);
  return sum;
}

// Reverses the bit order so a reflected CRC can run shifting right; 0x1021 becomes 0x8408, and
// 0x8005 becomes 0xA001.
uint16_t Reflect16(uint16_t value) {
  uint16_t result = 0;
  for (int i = 0; i < 16; ++i) {
    if (value & (1u << i)) result = static_cast<uint16_t>(result | (1u << (15 - i)));
  }
  return result;
}

}  // namespace

uint8_t Sum8(const void* data, size_t length) { return SumBytes<uint8_t>(data, length); }
uint16_t Sum16(const void* data, size_t length) { return SumBytes<uint16_t>(data, length); }
uint32_t Sum32(const void* data, size_t length) { return SumBytes<uint32_t>(data, length); }

uint8_t Xor8(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint8_t value = 0;
  for (size_t i = 0; i < length; ++i) value ^= p[i];
  return value;
}

uint16_t Crc16(const Crc16Params& params, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint16_t crc = params.init;
  // Reflected variants shift right with the reversed polynomial. The others put each byte into the
  // high byte and shift left, testing bit 15.
  if (params.reflect) {
    const uint16_t polynomial = Reflect16(params.polynomial);
    for (size_t i = 0; i < length; ++i) {
      crc ^= p[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ polynomial) : crc >> 1;
    }
  } else {
    for (size_t i = 0; i < length; ++i) {
      crc ^= static_cast<uint16_t>(p[i] << 8);
      for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ params.polynomial) : static_cast<uint16_t>(crc << 1);
      }
    }
  }
  // xorOut is applied after either branch, unreflected.
  return static_cast<uint16_t>(crc ^ params.xorOut);
}

uint16_t Crc16CcittFalse(const void* data, size_t length) { return Crc16({0x1021, 0xFFFF, false, 0}, data, length); }
uint16_t Crc16Xmodem(const void* data, size_t length) { return Crc16({0x1021, 0x0000, false, 0}, data, length); }
uint16_t Crc16Kermit(const void* data, size_t length) { return Crc16({0x1021, 0x0000, true, 0}, data, length); }
uint16_t Crc16Modbus(const void* data, size_t length) { return Crc16({0x8005, 0xFFFF, true, 0}, data, length); }
uint16_t Crc16Arc(const void* data, size_t length) { return Crc16({0x8005, 0x0000, true, 0}, data, length); }

uint32_t Crc32(const void* data, size_t length, uint32_t crc) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Inverting on entry and on exit lets a running value be passed back in: Crc32(b, n, Crc32(a,
  // m)) equals the CRC of a followed by b.
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

uint16_t Fletcher16(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint16_t sum1 = 0;
  uint16_t sum2 = 0;
  for (size_t i = 0; i < length; ++i) {
    // Both sums are reduced modulo 255 at each byte; bytes 1 and 2 give sum1 3 and sum2 4, so the
    // result is 0x0403.
    sum1 = static_cast<uint16_t>((sum1 + p[i]) % 255);
    sum2 = static_cast<uint16_t>((sum2 + sum1) % 255);
  }
  return static_cast<uint16_t>((sum2 << 8) | sum1);
}

}  // namespace bytecodec
