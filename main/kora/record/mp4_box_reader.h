// Mp4BoxReader: walks the top-level boxes of an MP4 file, one after another
// from its start, reading only their headers (and the sequence number of a
// fragment). Every box is checked to lie wholly inside the first `limit`
// bytes before it is handed out: a header with a size that is too small,
// too large or runs past the limit ends the walk. Files on the card are
// outside input: nothing read is trusted further than that check.
#ifndef MAIN_KORA_RECORD_MP4_BOX_READER_H_
#define MAIN_KORA_RECORD_MP4_BOX_READER_H_

#include <cstddef>
#include <cstdint>

// A box type as its four characters read big-endian ('moof' ...).
constexpr uint32_t Mp4BoxType(const char (&name)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(name[3]));
}

struct Mp4Box {
  uint64_t offset = 0;  // of its header in the file
  uint64_t size = 0;    // header included
  uint32_t type = 0;
  uint32_t headerSize = 0;  // 8, or 16 with a 64-bit size

  uint64_t end() const { return offset + size; }
};

class Mp4BoxReader {
 public:
  // A box header: 8 bytes (32-bit size and type), 16 with a 64-bit size.
  static constexpr uint32_t kHeaderSize = 8;
  static constexpr uint32_t kLargeHeaderSize = 16;

  // Reads the file open at `fd` (kept open by the caller) within its first
  // `limit` bytes, from the box at `start`.
  Mp4BoxReader(int fd, uint64_t limit, uint64_t start = 0) : mFd(fd), mLimit(limit), mOffset(start) {}

  // The next box; false at the end of the area, at a header that cannot be
  // read or at a box that does not fit (the walk ends there for good).
  bool Next(Mp4Box& box);
  // Where the next box would begin: the end of the last box handed out.
  uint64_t offset() const { return mOffset; }

  // The sequence number in the fragment header ('mfhd') that opens a 'moof'
  // box; false when the box does not begin with one that fits in it.
  bool FragmentSequence(const Mp4Box& moof, uint32_t& sequence) const;

 private:
  // Reads exactly `size` bytes at `offset`; false otherwise.
  bool ReadAt(uint64_t offset, uint8_t* data, size_t size) const;

  int mFd;
  uint64_t mLimit;
  uint64_t mOffset;
  bool mEnded = false;
};

#endif  // MAIN_KORA_RECORD_MP4_BOX_READER_H_
