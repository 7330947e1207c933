// Bounds-checked reading of a received frame, field by field. A read past
// the end yields 0 and marks the reader failed; check ok() once at the end.
#ifndef MAIN_KORA_BYTE_READER_H_
#define MAIN_KORA_BYTE_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "main/kora/base/byte_codec.h"

class ByteReader {
 public:
  ByteReader(const void* data, size_t length) : mData(static_cast<const uint8_t*>(data)), mLength(length) {}

  uint8_t U8() { return Take(1) ? mData[mPos - 1] : 0; }
  uint16_t Le16() { return Take(2) ? bytecodec::GetLe16(mData + mPos - 2) : 0; }
  uint32_t Le32() { return Take(4) ? bytecodec::GetLe32(mData + mPos - 4) : 0; }
  uint64_t Le64() { return Take(8) ? bytecodec::GetLe64(mData + mPos - 8) : 0; }
  uint16_t Be16() { return Take(2) ? bytecodec::GetBe16(mData + mPos - 2) : 0; }
  uint32_t Be32() { return Take(4) ? bytecodec::GetBe32(mData + mPos - 4) : 0; }
  uint64_t Be64() { return Take(8) ? bytecodec::GetBe64(mData + mPos - 8) : 0; }
  // Copies `count` bytes; on a short frame `out` is zero-filled.
  void Bytes(void* out, size_t count) {
    if (Take(count)) {
      std::memcpy(out, mData + mPos - count, count);
    } else {
      std::memset(out, 0, count);
    }
  }
  void Skip(size_t count) { Take(count); }

  bool ok() const { return mOk; }
  size_t position() const { return mPos; }
  size_t remaining() const { return mLength - mPos; }
  const uint8_t* current() const { return mData + mPos; }

 private:
  bool Take(size_t count) {
    if (!mOk || count > mLength - mPos) {
      mOk = false;
      return false;
    }
    mPos += count;
    return true;
  }

  const uint8_t* mData;
  size_t mLength;
  size_t mPos = 0;
  bool mOk = true;
};

#endif  // MAIN_KORA_BYTE_READER_H_
