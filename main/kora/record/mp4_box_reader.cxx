#include "main/kora/record/mp4_box_reader.h"

#include <sys/types.h>
#include <unistd.h>

#include "main/kora/base/byte_codec.h"
#include "platform/fd_io.h"

namespace {

constexpr uint32_t kMoof = Mp4BoxType("moof");
constexpr uint32_t kMfhd = Mp4BoxType("mfhd");
// 'mfhd': header, version and flags (4 bytes), sequence number (4 bytes).
constexpr uint32_t kMfhdSize = Mp4BoxReader::kHeaderSize + 8;

}  // namespace

bool Mp4BoxReader::ReadAt(uint64_t offset, uint8_t* data, size_t size) const {
  if (offset > mLimit || size > mLimit - offset) return false;
  if (lseek(mFd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) return false;
  return ReadFully(mFd, data, size);
}

bool Mp4BoxReader::Next(Mp4Box& box) {
  if (mEnded) return false;
  mEnded = true;  // until this box proves good
  uint8_t header[kLargeHeaderSize];
  if (!ReadAt(mOffset, header, kHeaderSize)) return false;
  Mp4Box next;
  next.offset = mOffset;
  next.size = bytecodec::GetBe32(header);
  next.type = bytecodec::GetBe32(header + 4);
  next.headerSize = kHeaderSize;
  if (next.size == 1) {  // the 64-bit size follows the type
    if (!ReadAt(mOffset + kHeaderSize, header + kHeaderSize, kLargeHeaderSize - kHeaderSize)) return false;
    next.size = bytecodec::GetBe64(header + kHeaderSize);
    next.headerSize = kLargeHeaderSize;
  }
  // Size 0 ("to the end of the file") is not written by the muxer here and
  // says nothing checkable: the walk ends at it like at any other bad size.
  if (next.size < next.headerSize || next.size > mLimit - mOffset) return false;
  box = next;
  mOffset = next.end();
  mEnded = false;
  return true;
}

bool Mp4BoxReader::FragmentSequence(const Mp4Box& moof, uint32_t& sequence) const {
  if (moof.type != kMoof || moof.size - moof.headerSize < kMfhdSize) return false;
  uint8_t mfhd[kMfhdSize];
  if (!ReadAt(moof.offset + moof.headerSize, mfhd, sizeof(mfhd))) return false;
  if (bytecodec::GetBe32(mfhd) < kMfhdSize || bytecodec::GetBe32(mfhd) > moof.size - moof.headerSize ||
      bytecodec::GetBe32(mfhd + 4) != kMfhd) {
    return false;
  }
  sequence = bytecodec::GetBe32(mfhd + 12);
  return true;
}
