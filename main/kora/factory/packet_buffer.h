// PacketBuffer: reads and writes the 8- and 16-bit integers of a caller's
// byte buffer in a chosen byte order (little-endian unless told otherwise).
// Every access is checked against the buffer's size: one past it throws
// GenericException, so a field laid out wrongly never reads or writes
// outside the buffer.
#ifndef MAIN_KORA_FACTORY_PACKET_BUFFER_H_
#define MAIN_KORA_FACTORY_PACKET_BUFFER_H_

#include <cstddef>
#include <cstdint>

class PacketBuffer {
 public:
  PacketBuffer() = default;
  // `data` is not owned and must outlive the buffer's use.
  PacketBuffer(uint8_t* data, unsigned size, bool bigEndian = false)
      : mSize(size), mBigEndian(bigEndian), mData(data) {}

  uint8_t get_uint8(unsigned offset) const;
  uint16_t get_uint16(unsigned offset) const;
  // The address of the byte at `offset` (which must lie in the buffer).
  uint8_t* get_uint8_ptr(unsigned offset) const;
  void set_uint8(unsigned offset, uint8_t value);
  void set_uint16(unsigned offset, uint16_t value);

  unsigned size() const { return mSize; }
  bool big_endian() const { return mBigEndian; }
  void set_big_endian(bool bigEndian) { mBigEndian = bigEndian; }
  uint8_t* data() const { return mData; }

 private:
  // Throws unless `width` bytes from `offset` lie in the buffer.
  void Check(const char* method, unsigned offset, unsigned width) const;

  unsigned mSize = 0;
  bool mBigEndian = false;
  uint8_t* mData = nullptr;
};

#endif  // MAIN_KORA_FACTORY_PACKET_BUFFER_H_
