// Bounds-checked writing of a frame, field by field. A write past the end is
// dropped and marks the writer failed; check ok() once at the end.
#ifndef MAIN_KORA_BYTE_WRITER_H_
#define MAIN_KORA_BYTE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "main/kora/base/byte_codec.h"

class ByteWriter {
 public:
  // Keeps only a pointer to the caller's buffer of length bytes, so the buffer must outlive the
  // writer.
  ByteWriter(void* data, size_t length) : mData(static_cast<uint8_t*>(data)), mLength(length) {}

  void U8(uint8_t v) {
    if (uint8_t* p = Take(1)) *p = v;
  }
  void Le16(uint16_t v) {
    if (uint8_t* p = Take(2)) bytecodec::PutLe16(p, v);
  }
  void Le32(uint32_t v) {
    if (uint8_t* p = Take(4)) bytecodec::PutLe32(p, v);
  }
  void Le64(uint64_t v) {
    if (uint8_t* p = Take(8)) bytecodec::PutLe64(p, v);
  }
  void Be16(uint16_t v) {
    if (uint8_t* p = Take(2)) bytecodec::PutBe16(p, v);
  }
  void Be32(uint32_t v) {
    if (uint8_t* p = Take(4)) bytecodec::PutBe32(p, v);
  }
  void Be64(uint64_t v) {
    if (uint8_t* p = Take(8)) bytecodec::PutBe64(p, v);
  }
  void Bytes(const void* in, size_t count) {
    if (uint8_t* p = Take(count)) std::memcpy(p, in, count);
  }
  void Zeros(size_t count) {
    if (uint8_t* p = Take(count)) std::memset(p, 0, count);
  }

  bool ok() const { return mOk; }
  size_t position() const { return mPos; }
  // Returns the buffer start, not the write position; the first position() bytes from here are the
  // ones written.
  uint8_t* data() const { return mData; }

 private:
  // Comparing count with mLength - mPos cannot wrap, because mPos never passes mLength, and it
  // avoids computing mPos + count. After one failure every later write is dropped even if it would
  // fit. With 6 bytes, two Le32 calls leave position at 4, and a following U8 is dropped too.
  uint8_t* Take(size_t count) {
    if (!mOk || count > mLength - mPos) {
      mOk = false;
      return nullptr;
    }
    mPos += count;
    return mData + mPos - count;
  }

  uint8_t* mData;
  size_t mLength;
  size_t mPos = 0;
  bool mOk = true;
};

#endif  // MAIN_KORA_BYTE_WRITER_H_
