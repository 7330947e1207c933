/*
 * Cuts one packet at a time out of a byte Source. ReadHeader fills a header and aligns it on the
 * two start bytes, and Cut then checks the header's length and reads that many body bytes after
 * it. mHeader and mHeaderHave persist between calls, carrying a trailing start byte into the next
 * header. Every read goes through ReadExact, which gives up when the source stops or after a set
 * number of misses.
 */
#include "main/kora/fleet/tframe_cutter.h"

#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"

// Fills exactly size bytes. A failed read always counts as a miss, an empty read only when the
// next Wait returns false; tries misses return false.
bool TFrameCutter::ReadExact(Source& source, uint8_t* into, size_t size, int tries) {
  size_t have = 0;
  int misses = 0;
  while (have < size) {
    if (source.Stopping()) return false;
    const ssize_t n = source.Read(into + have, size - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
      continue;
    }
    if (n < 0) {
      if (++misses >= tries) return false;
      source.Wait(kRetryWaitMs);
    } else if (!source.Wait(kRetryWaitMs) && ++misses >= tries) {
      // Only a wait without a byte counts: an empty read between the bytes
      // of a slow line is no sign of a cut frame.
      return false;
    }
  }
  return true;
}

bool TFrameCutter::ReadHeader(Source& source) {
  if (!ReadExact(source, mHeader + mHeaderHave, TPacket::kHeaderSize - mHeaderHave, kHeaderTries)) {
    DeviceDebug::Print(DeviceDebug::Red, "THeader Read Fail%s\n", "");
    mHeaderHave = 0;
    return false;
  }
  mHeaderHave = 0;
  if (mHeader[0] == TPacket::kStx0 && mHeader[1] == TPacket::kStx1) return true;
  // Looks for the start pair at positions 1..kHeaderSize-2.
  size_t start = 1;
  while (start + 1 < TPacket::kHeaderSize &&
         !(mHeader[start] == TPacket::kStx0 && mHeader[start + 1] == TPacket::kStx1)) {
    ++start;
  }
  if (start + 1 >= TPacket::kHeaderSize) {
    DeviceDebug::Print(DeviceDebug::Red, "Can not Find STX %d \n", static_cast<int>(TPacket::kHeaderSize));
    // A final 0xAA may begin the next frame.
    if (mHeader[TPacket::kHeaderSize - 1] == TPacket::kStx0) {
      mHeader[0] = TPacket::kStx0;
      mHeaderHave = 1;
    }
    return false;
  }
  // Slides the pair to the front and reads start more bytes; e.g. a pair found at 3 keeps
  // kHeaderSize-3 bytes and reads 3.
  const size_t kept = TPacket::kHeaderSize - start;
  std::memmove(mHeader, mHeader + start, kept);
  if (!ReadExact(source, mHeader + kept, start, kHeaderTries)) {
    DeviceDebug::Print(DeviceDebug::Red, "Buf Pos Err%s\n", "");
    return false;
  }
  return true;
}

bool TFrameCutter::Cut(Source& source, TPacket* out) {
  if (!ReadHeader(source)) return false;
  // Header bytes 3 and 4 hold the little-endian body length.
  const size_t length = bytecodec::GetLe16(mHeader + 3);
  // Beyond the buffer, or without an id and a command to answer.
  if (length > TPacket::kMaxLength || length < TPacket::kMinLength) {
    DeviceDebug::Print(DeviceDebug::Red, "Error buf size %d\n", static_cast<int>(length));
    return false;
  }
  std::memcpy(out->buf, mHeader, TPacket::kHeaderSize);
  if (!ReadExact(source, out->buf + TPacket::kHeaderSize, length, kBodyTries)) {
    DeviceDebug::Print(DeviceDebug::Red, "Read Error%s\n", "");
    return false;
  }
  out->size = length + TPacket::kHeaderSize;
  return true;
}
