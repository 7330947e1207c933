/*
 * Reads the archive front to back with one cursor, mPos, over a buffer the caller keeps alive.
 * Every read goes through Take, which checks the bytes left before advancing, so each value is
 * copied from just behind the new position. The first failure latches: its reason is kept and
 * every later read returns false. ReadHeader must come first, and BeginObject remembers each
 * class's tracking flag and version from its first object.
 */
#include "main/kora/faceid/binary_archive_reader.h"

#include <cstring>

#include "main/kora/base/byte_codec.h"

namespace {

// The native sizes a 32-bit little-endian writer records after the version:
// int, long, float, double.
constexpr uint8_t kNativeSizes[] = {4, 4, 4, 8};

}  // namespace

bool BinaryArchiveReader::HasSignature(const uint8_t* data, size_t size) {
  // The shortest input that can pass is 4 + 22 = 26 bytes, checked before GetLe32 touches the
  // data.
  if (data == nullptr || size < 4 + kSignatureLength) return false;
  return bytecodec::GetLe32(data) == kSignatureLength && std::memcmp(data + 4, kSignature, kSignatureLength) == 0;
}

BinaryArchiveReader::BinaryArchiveReader(const uint8_t* data, size_t size)
    : mData(data), mSize(data == nullptr ? 0 : size) {}

bool BinaryArchiveReader::Fail(const char* reason) {
  // Only the first reason is kept; later calls leave error() unchanged.
  if (!mFailed) {
    mFailed = true;
    mError = reason;
  }
  return false;
}

bool BinaryArchiveReader::Take(size_t count, const char* what) {
  if (mFailed) return false;
  // Written as a subtraction so a huge count cannot wrap: with mSize 10 and mPos 8, a count of 4
  // fails because 4 > 2.
  if (count > mSize - mPos) {
    std::string reason = "archive ends inside ";
    reason += what;
    return Fail(reason.c_str());
  }
  mPos += count;
  return true;
}

bool BinaryArchiveReader::ReadU8(uint8_t* value) {
  if (!Take(1, "a byte")) return false;
  *value = mData[mPos - 1];
  return true;
}

bool BinaryArchiveReader::ReadU16(uint16_t* value) {
  if (!Take(2, "a 16-bit number")) return false;
  *value = bytecodec::GetLe16(mData + mPos - 2);
  return true;
}

bool BinaryArchiveReader::ReadU32(uint32_t* value) {
  if (!Take(4, "a 32-bit number")) return false;
  *value = bytecodec::GetLe32(mData + mPos - 4);
  return true;
}

bool BinaryArchiveReader::ReadBytes(void* out, size_t count) {
  if (!Take(count, "a byte block")) return false;
  if (count > 0) std::memcpy(out, mData + mPos - count, count);
  return true;
}

bool BinaryArchiveReader::ReadHeader() {
  if (!HasSignature(mData + mPos, left())) return Fail("no archive signature");
  // The signature was already checked, so the cursor skips it without Take.
  mPos += 4 + kSignatureLength;
  if (!ReadU16(&mLibraryVersion)) return false;
  if (mLibraryVersion < kMinLibraryVersion || mLibraryVersion > kMaxLibraryVersion) {
    return Fail("unknown archive library version");
  }
  for (uint8_t expected : kNativeSizes) {
    uint8_t size = 0;
    if (!ReadU8(&size)) return false;
    if (size != expected) return Fail("archive of another machine (native sizes)");
  }
  uint32_t one = 0;
  if (!ReadU32(&one)) return false;
  // An int 1 reads back as 1 only if the writer was little-endian.
  if (one != 1) return Fail("archive of another byte order");
  return true;
}

bool BinaryArchiveReader::ReadString(std::string* out, size_t maxLength) {
  uint32_t length = 0;
  if (!ReadU32(&length)) return false;
  if (length > maxLength) return Fail("string longer than its bound");
  if (length > left()) return Fail("string longer than the archive");
  out->assign(reinterpret_cast<const char*>(mData + mPos), length);
  mPos += length;
  return true;
}

bool BinaryArchiveReader::ReadArrayCount(uint32_t bound, size_t minElementSize, uint32_t* count) {
  uint32_t value = 0;
  if (!ReadU32(&value)) return false;
  if (value > bound) return Fail("array count above the array's size");
  // Dividing avoids overflow: with 100 bytes left and 8-byte elements, at most 12 elements pass.
  if (minElementSize > 0 && value > left() / minElementSize) return Fail("array longer than the archive");
  *count = value;
  return true;
}

bool BinaryArchiveReader::BeginObject(int classId, uint32_t* version, bool* load) {
  if (mFailed) return false;
  if (classId < 0 || classId >= kMaxClasses) return Fail("unknown class");
  ClassInfo& info = mClasses[classId];
  if (!info.seen) {
    uint8_t tracking = 0;
    if (!ReadU8(&tracking) || !ReadU32(&info.version)) return false;
    info.tracked = tracking != 0;
    info.seen = true;
  }
  *version = info.version;
  *load = true;
  if (info.tracked) {
    uint32_t id = 0;
    if (!ReadU32(&id)) return false;
    // An id below the number read so far names an object read before.
    if (id < mObjectCount) {
      *load = false;
    } else {
      // The first tracked object, id 0, is read while the count is 0, so it counts as new; a later
      // id 0 is a back-reference.
      ++mObjectCount;
    }
  }
  return true;
}
