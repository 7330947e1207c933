// Reads a Boost.Serialization binary archive as the box's 32-bit
// little-endian programs wrote it (binary_oarchive, library versions 8 and
// later), without Boost: on a 64-bit machine Boost refuses such archives
// (the header's sizeof(long), 4-byte size_t lengths) and it would size
// strings and arrays from lengths it does not check.
//
// Encoding:
//   header   u32 22, "serialization::archive", u16 library version,
//            bytes sizeof(int) 4, sizeof(long) 4, sizeof(float) 4,
//            sizeof(double) 8, int 1 (byte order); anything else is refused
//   string   u32 length, the bytes
//   array    u32 element count (at most the array's size), the elements
//   object   on the first object of its class: a tracking byte and the u32
//            class version; an object of a tracked class: its u32 object id
//            first (an id already read refers to that object: nothing more
//            is stored for it)
//   numbers  little-endian, raw
//
// Every length and count is checked against its bound and the bytes left
// before anything is sized from it. The first error stops the reader: every
// later read fails, error() says what went wrong.
#ifndef MAIN_KORA_BINARY_ARCHIVE_READER_H_
#define MAIN_KORA_BINARY_ARCHIVE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>

class BinaryArchiveReader {
 public:
  // Classes an archive can name (ids chosen by the caller, below kMaxClasses).
  static constexpr int kMaxClasses = 16;
  static constexpr char kSignature[] = "serialization::archive";
  static constexpr size_t kSignatureLength = sizeof(kSignature) - 1;
  // The library versions whose encoding this reader knows.
  static constexpr uint16_t kMinLibraryVersion = 8;
  static constexpr uint16_t kMaxLibraryVersion = 19;

  // Whether data begins with an archive's signature (u32 22, then the text).
  static bool HasSignature(const uint8_t* data, size_t size);

  BinaryArchiveReader(const uint8_t* data, size_t size);

  BinaryArchiveReader(const BinaryArchiveReader&) = delete;
  BinaryArchiveReader& operator=(const BinaryArchiveReader&) = delete;

  // The archive header; false (and refused) unless it is exactly the
  // 32-bit little-endian form above.
  bool ReadHeader();

  bool ReadU8(uint8_t* value);
  bool ReadU16(uint16_t* value);
  bool ReadU32(uint32_t* value);
  bool ReadBytes(void* out, size_t count);
  // A string of at most `maxLength` bytes.
  bool ReadString(std::string* out, size_t maxLength);
  // The element count of an array of `bound` elements, each taking at least
  // `minElementSize` bytes in the archive.
  bool ReadArrayCount(uint32_t bound, size_t minElementSize, uint32_t* count);
  // The preamble of one object of class `classId`: `version` receives the
  // class version stored with the class's first object; `load` is false for
  // a reference to an object read before (its members are not stored again).
  bool BeginObject(int classId, uint32_t* version, bool* load);

  // Stops the reader with `reason` (for checks of the caller, e.g. a class
  // version it does not know); always false.
  bool Fail(const char* reason);

  bool failed() const { return mFailed; }
  const std::string& error() const { return mError; }
  size_t left() const { return mSize - mPos; }
  size_t position() const { return mPos; }
  uint16_t libraryVersion() const { return mLibraryVersion; }

 private:
  struct ClassInfo {
    bool seen = false;
    bool tracked = false;
    uint32_t version = 0;
  };

  bool Take(size_t count, const char* what);

  const uint8_t* const mData;
  const size_t mSize;
  size_t mPos = 0;
  bool mFailed = false;
  std::string mError;
  uint16_t mLibraryVersion = 0;
  uint32_t mObjectCount = 0;  // objects of tracked classes read so far
  ClassInfo mClasses[kMaxClasses];
};

#endif  // MAIN_KORA_BINARY_ARCHIVE_READER_H_
