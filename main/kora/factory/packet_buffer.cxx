/*
 * Implements PacketBuffer's accessors. Each one first calls Check with its own name and byte
 * width, then touches the caller's memory, and 16-bit values go through the big- or little-endian
 * helpers according to mBigEndian.
 */
#include "main/kora/factory/packet_buffer.h"

#include "main/kora/base/byte_codec.h"
#include "main/kora/factory/generic_exception.h"

// Example with mSize 4: 2 bytes at offset 2 pass (2 <= 4 - 2), but 2 bytes at offset 3 throw.
void PacketBuffer::Check(const char* method, unsigned offset, unsigned width) const {
  if (mData == nullptr) throw GenericException("PacketBuffer::%s(): no buffer", method);
  // Compared without adding, so a huge offset cannot wrap around.
  if (width > mSize || offset > mSize - width) {
    throw GenericException("PacketBuffer::%s(): %u byte(s) at offset %u lie beyond the buffer (size %u)", method,
                           width, offset, mSize);
  }
}

uint8_t PacketBuffer::get_uint8(unsigned offset) const {
  Check("get_uint8", offset, 1);
  return mData[offset];
}

uint16_t PacketBuffer::get_uint16(unsigned offset) const {
  Check("get_uint16", offset, 2);
  return mBigEndian ? bytecodec::GetBe16(mData + offset) : bytecodec::GetLe16(mData + offset);
}

uint8_t* PacketBuffer::get_uint8_ptr(unsigned offset) const {
  // Only one byte is checked, so the caller must keep the range it uses after this address within
  // the buffer.
  Check("get_uint8_ptr", offset, 1);
  return mData + offset;
}

void PacketBuffer::set_uint8(unsigned offset, uint8_t value) {
  Check("set_uint8", offset, 1);
  mData[offset] = value;
}

void PacketBuffer::set_uint16(unsigned offset, uint16_t value) {
  Check("set_uint16", offset, 2);
  if (mBigEndian) {
    bytecodec::PutBe16(mData + offset, value);
  } else {
    bytecodec::PutLe16(mData + offset, value);
  }
}
