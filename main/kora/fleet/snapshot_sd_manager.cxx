/*
 * Keeps a ring of snapshot records across a directory of fixed-size storage files on the SD card,
 * addressing each byte by one position over all the files laid end to end. convertOffSet turns a
 * position into a file index and an offset. TransferLocked reads or writes any span by splitting
 * it at file ends and wrapping past the capacity to the first record position. The header and the
 * file information (write position, read position, record count) sit at the start of file 0 and
 * are saved after each change to the positions. Public calls take mLock and the ...Locked helpers
 * expect it held; initSnp or clearStorage must succeed before records are accepted.
 */
#include "main/kora/fleet/snapshot_sd_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_reader.h"
#include "main/kora/base/byte_writer.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/config_manager.h"
#include "platform/path_root.h"

namespace {

constexpr char kHeaderMagic[4] = {'H', 'P', 'N', 'S'};
constexpr char kInfoMagic[4] = {'F', 'P', 'N', 'S'};
constexpr char kRecordMagic[4] = {'B', 'P', 'N', 'S'};
// Header: 4 magic bytes, version, format, file count and a little-endian file size make 11 bytes.
// The file information follows at offset 11 and takes 4 + 4 + 4 + 2 = 14 bytes, so records begin
// at 25.
constexpr size_t kHeaderSize = 11;
constexpr size_t kInfoOffset = 11;
constexpr size_t kInfoSize = 14;
// Version 1 headers pass whatever format byte they hold; only version 2 headers are compared with
// the current format.
constexpr uint8_t kOldVersion = 1;

int CurrentFormat() { return ConfigManager::Instance()->GetCalibConf()->Miscellaneous.FMSFormat; }

// Loops until all `length` bytes are read, retrying on EINTR. A read of 0 (end of file) or an
// error returns false, so a file shorter than the requested range fails the read.
bool PreadAll(int fd, uint8_t* data, size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t n = pread(fd, data, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// A partial pwrite continues from where it stopped; a zero or failed write returns false.
bool PwriteAll(int fd, const uint8_t* data, size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t n = pwrite(fd, data, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

// Index 3 gives "SNP_Storage_000003.dat" inside kDirectory, resolved through PathRoot.
std::string SnapshotSDManager::FilePath(uint32_t index) const {
  char path[96];
  std::snprintf(path, sizeof(path), "%sSNP_Storage_%06u.dat", kDirectory, index);
  return PathRoot::Resolve(path);
}

// Counts any entry whose name contains the prefix, without checking the rest of the name or that
// the numbers are contiguous. A missing directory yields 0, which leaves the store unusable.
int SnapshotSDManager::calStorageCount() const {
  DIR* dir = opendir(PathRoot::Resolve(kDirectory).c_str());
  if (dir == nullptr) {
    DeviceDebug::Print(DeviceDebug::Red, "current directory error\n%s\n", "");
    return 0;
  }
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::strstr(entry->d_name, "SNP_Storage_") != nullptr) ++count;
  }
  closedir(dir);
  return count;
}

// With two files (capacity 83886080), position 41943045 gives file 1, offset 5, and position
// 83886080 wraps to 25, which is file 0, offset 25. Position 0 or no files gives (0, 0). The wrap
// is applied only once.
std::pair<uint32_t, uint32_t> SnapshotSDManager::convertOffSet(uint64_t position) const {
  const uint64_t capacity = static_cast<uint64_t>(mFileCount) * kFileSize;
  if (position == 0 || capacity == 0) return {0, 0};
  if (position >= capacity) position = position - capacity + kFirstRecord;
  return {static_cast<uint32_t>(position / kFileSize), static_cast<uint32_t>(position % kFileSize)};
}

// Wrapping skips the header area. With capacity 83886080, moving 83886000 on by 100 gives 83886100
// - 83886080 + 25 = 45.
uint32_t SnapshotSDManager::Advance(uint32_t position, uint64_t length) const {
  uint64_t next = static_cast<uint64_t>(position) + length;
  const uint64_t capacity = CapacityLocked();
  if (next >= capacity) next = next - capacity + kFirstRecord;
  return static_cast<uint32_t>(next);
}

// Equal read and write positions mean an empty ring when count is 0 and a full ring otherwise,
// hence the whole span for a zero difference with records present. With span 83886055, readPos
// 1000 and writePos 25 give 83886055 - 975 = 83885080.
uint64_t SnapshotSDManager::UsedLocked() const {
  if (mInfo.count == 0) return 0;
  const uint64_t span = RingSpanLocked();
  const uint64_t used = mInfo.writePos >= mInfo.readPos ? mInfo.writePos - mInfo.readPos
                                                         : span - (mInfo.readPos - mInfo.writePos);
  return used == 0 ? span : used;
}

// Each piece stops at the end of its file, so no pread or pwrite crosses files: 100 bytes from
// offset 41943000 of file 0 become 40 bytes there and 60 bytes from offset 0 of file 1. Files are
// opened without O_CREAT, so every storage file must already exist.
bool SnapshotSDManager::TransferLocked(uint64_t position, uint8_t* data, size_t length, bool write) const {
  if (CapacityLocked() == 0) return false;
  uint32_t at = static_cast<uint32_t>(position);
  while (length > 0) {
    const auto [file, offset] = convertOffSet(at);
    const size_t piece = std::min<size_t>(length, kFileSize - offset);
    UniqueFd fd(open(FilePath(file).c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC));
    if (!fd.valid()) return false;
    const bool done = write ? PwriteAll(fd.get(), data, piece, offset) : PreadAll(fd.get(), data, piece, offset);
    if (!done) return false;
    data += piece;
    length -= piece;
    at = Advance(at, piece);
  }
  return true;
}

// Only the 11 header bytes at the start of file 0 are written. The file count is stored in one
// byte, which kMaxFiles keeps in range.
bool SnapshotSDManager::WriteHeaderLocked(int fmsFormat) const {
  uint8_t header[kHeaderSize];
  ByteWriter w(header, sizeof(header));
  w.Bytes(kHeaderMagic, sizeof(kHeaderMagic));
  w.U8(kVersion);
  w.U8(static_cast<uint8_t>(fmsFormat));
  w.U8(static_cast<uint8_t>(mFileCount));
  w.Le32(kFileSize);
  UniqueFd fd(open(FilePath(0).c_str(), O_WRONLY | O_CLOEXEC));
  return fd.valid() && PwriteAll(fd.get(), header, sizeof(header), 0);
}

// Rewrites the 14 bytes at offset 11 of file 0 so that initSnp finds the current positions after a
// restart.
bool SnapshotSDManager::SaveFileInfoLocked() const {
  uint8_t info[kInfoSize];
  ByteWriter w(info, sizeof(info));
  w.Bytes(kInfoMagic, sizeof(kInfoMagic));
  w.Le32(mInfo.writePos);
  w.Le32(mInfo.readPos);
  w.Le16(mInfo.count);
  UniqueFd fd(open(FilePath(0).c_str(), O_WRONLY | O_CLOEXEC));
  return fd.valid() && PwriteAll(fd.get(), info, sizeof(info), kInfoOffset);
}

bool SnapshotSDManager::initSnp() { return initSnp(CurrentFormat()); }

// mFormat and mFileCount are updated even when validation fails, so a following clearStorage
// writes its header with them.
bool SnapshotSDManager::initSnp(int fmsFormat) {
  std::lock_guard<std::mutex> lock(mLock);
  mReady = false;
  mFormat = fmsFormat;
  // The cap of 102 files keeps the capacity within 32 bits: 102 × 41943040 = 4278190080.
  mFileCount = std::min<uint32_t>(static_cast<uint32_t>(calStorageCount()), kMaxFiles);
  if (mFileCount == 0) return false;
  uint8_t head[kHeaderSize + kInfoSize];
  UniqueFd fd(open(FilePath(0).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || !PreadAll(fd.get(), head, sizeof(head), 0)) return false;

  ByteReader r(head, sizeof(head));
  char magic[4];
  r.Bytes(magic, sizeof(magic));
  const uint8_t version = r.U8();
  const uint8_t format = r.U8();
  const uint8_t files = r.U8();
  const uint32_t fileSize = r.Le32();
  // The file count and file size must match this card, so adding or removing storage files
  // invalidates the stored ring.
  const bool headerOk = std::memcmp(magic, kHeaderMagic, sizeof(magic)) == 0 &&
                        (version == kOldVersion || (version == kVersion && format == fmsFormat)) &&
                        files == mFileCount && fileSize == kFileSize;
  FileInfo info;
  r.Bytes(magic, sizeof(magic));
  info.writePos = r.Le32();
  info.readPos = r.Le32();
  info.count = r.Le16();
  const uint64_t capacity = CapacityLocked();
  // Both positions must lie in [25, capacity) and the count must not exceed 800. r.ok() also
  // rejects the data when the reader ran short.
  const bool infoOk = std::memcmp(magic, kInfoMagic, sizeof(magic)) == 0 && info.writePos >= kFirstRecord &&
                      info.writePos < capacity && info.readPos >= kFirstRecord && info.readPos < capacity &&
                      info.count <= kMaxRecords;
  if (!headerOk || !infoOk || !r.ok()) return false;
  mInfo = info;
  mReady = true;
  return true;
}

bool SnapshotSDManager::clearStorage() { return clearStorage(CurrentFormat()); }

bool SnapshotSDManager::clearStorage(int fmsFormat) {
  std::lock_guard<std::mutex> lock(mLock);
  mFileCount = std::min<uint32_t>(static_cast<uint32_t>(calStorageCount()), kMaxFiles);
  return ClearLocked(fmsFormat);
}

// Resets the positions to 25 and the count to 0, then rewrites the header and the file
// information. Old record bytes stay on the card but are unread. Readiness needs files present and
// both writes to succeed.
bool SnapshotSDManager::ClearLocked(int fmsFormat) {
  mFormat = fmsFormat;
  mInfo = FileInfo();
  mReady = mFileCount > 0 && WriteHeaderLocked(fmsFormat) && SaveFileInfoLocked();
  return mReady;
}

bool SnapshotSDManager::getSDState() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mReady;
}

int SnapshotSDManager::getSnpTotalCount() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mReady ? mInfo.count : 0;
}

uint32_t SnapshotSDManager::writePosition() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mInfo.writePos;
}

uint32_t SnapshotSDManager::readPosition() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mInfo.readPos;
}

bool SnapshotSDManager::writeSnp(SNP_FILE* record) {
  std::lock_guard<std::mutex> lock(mLock);
  // Refused until initSnp or clearStorage has succeeded, and for records with no blocks or more
  // than kMaxBlocks blocks.
  if (!mReady || record == nullptr || record->blocks.empty() || record->blocks.size() > kMaxBlocks) return false;
  // 8 head bytes, 187 bytes per block and 2 sum bytes: a 3-block record takes 8 + 561 + 2 = 571
  // bytes.
  const size_t size = record->StoredSize();
  if (size > RingSpanLocked()) {
    DeviceDebug::Print(DeviceDebug::Red, "SNP record of %zu bytes exceeds the store%s\n", size, "");
    return false;
  }
  // Room first: the oldest records go until the new one fits unread ones.
  while (mInfo.count >= kMaxRecords || (mInfo.count > 0 && RingSpanLocked() - UsedLocked() < size)) {
    if (!DeleteOldestLocked()) {
      DeviceDebug::Print(DeviceDebug::Red, "SNP store unreadable: cleared%s\n", "");
      // A record that cannot be read or zeroed blocks the ring, so the store is emptied and this
      // write is refused.
      ClearLocked(mFormat);
      return false;
    }
  }
  // The caller's record gets its descriptor and sum before it is serialized, so afterwards it
  // holds what was stored.
  record->descriptor = SNP_FILE::kDescriptor;
  record->sum = makeSNPCheckSum(*record);
  // One buffer kept for every write: a fresh one of this size would be
  // mapped and faulted in anew each time.
  std::vector<uint8_t>& bytes = mWriteBuffer;
  bytes.resize(size);
  ByteWriter w(bytes.data(), bytes.size());
  w.Bytes(kRecordMagic, sizeof(kRecordMagic));
  w.Le32(static_cast<uint32_t>(record->blocks.size()));
  for (const SnpBlock::Bytes& block : record->blocks) w.Bytes(block.data(), block.size());
  w.Le16(record->sum);
  // Data goes to the card before the positions move. On failure writePos, the count and the file
  // information stay unchanged.
  if (!TransferLocked(mInfo.writePos, bytes.data(), bytes.size(), true)) {
    DeviceDebug::Print(DeviceDebug::Red, "SNP record of %zu bytes not written: %s%s\n", size, std::strerror(errno), "");
    return false;
  }
  mInfo.writePos = Advance(mInfo.writePos, size);
  ++mInfo.count;
  const auto [file, offset] = convertOffSet(mInfo.writePos);
  DeviceDebug::Print(DeviceDebug::White, "convertPos : [%u][%u], count : [%d]\n%s\n", file, offset, mInfo.count, "");
  // If saving fails, the in-memory positions already count the record while the card still holds
  // the previous ones.
  if (SaveFileInfoLocked()) return true;
  DeviceDebug::Print(DeviceDebug::Red, "SNP file information not written: %s%s\n", std::strerror(errno), "");
  return false;
}

bool SnapshotSDManager::readSnp(SNP_FILE* record) {
  std::lock_guard<std::mutex> lock(mLock);
  // The read position does not move, so repeated calls return the same record until delSnp.
  return mReady && record != nullptr && ReadOldestLocked(record);
}

// Only the 8-byte head is read. The block count must be 1..8192, and the resulting size must fit
// within the bytes the ring holds, so a corrupt count cannot reach past unread data. For example,
// 3 blocks give 571 bytes.
bool SnapshotSDManager::OldestSizeLocked(uint32_t* blocks, size_t* size) const {
  if (mInfo.count == 0) return false;
  uint8_t head[SNP_FILE::kHeadSize];
  if (!TransferLocked(mInfo.readPos, head, sizeof(head), false)) return false;
  if (std::memcmp(head, kRecordMagic, sizeof(kRecordMagic)) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "SNP FILE Descriptor Fail %X != %X\n%s\n", bytecodec::GetLe32(head),
                       SNP_FILE::kDescriptor, "");
    return false;
  }
  *blocks = bytecodec::GetLe32(head + 4);
  const uint64_t stored = SNP_FILE::kHeadSize + static_cast<uint64_t>(*blocks) * SnpBlock::kSize + SNP_FILE::kSumSize;
  if (*blocks == 0 || *blocks > kMaxBlocks || stored > UsedLocked()) {
    DeviceDebug::Print(DeviceDebug::Red, "SNP FILE block count %u does not fit the store%s\n", *blocks, "");
    return false;
  }
  *size = static_cast<size_t>(stored);
  return true;
}

bool SnapshotSDManager::ReadOldestLocked(SNP_FILE* record) const {
  uint32_t blocks = 0;
  size_t size = 0;
  if (!OldestSizeLocked(&blocks, &size)) return false;
  std::vector<uint8_t> body(size - SNP_FILE::kHeadSize);
  // The body starts 8 bytes past readPos through Advance, so a head ending at the capacity
  // continues at position 25.
  if (!TransferLocked(Advance(mInfo.readPos, SNP_FILE::kHeadSize), body.data(), body.size(), false)) return false;
  record->descriptor = SNP_FILE::kDescriptor;
  record->blocks.resize(blocks);
  for (uint32_t i = 0; i < blocks; ++i) {
    std::memcpy(record->blocks[i].data(), body.data() + static_cast<size_t>(i) * SnpBlock::kSize, SnpBlock::kSize);
  }
  // The sum is taken as stored; it is not compared with makeSNPCheckSum here.
  record->sum = bytecodec::GetLe16(body.data() + body.size() - SNP_FILE::kSumSize);
  return true;
}

bool SnapshotSDManager::delSnp() {
  std::lock_guard<std::mutex> lock(mLock);
  return mReady && DeleteOldestLocked();
}

bool SnapshotSDManager::DeleteOldestLocked() {
  uint32_t blocks = 0;
  size_t size = 0;
  if (!OldestSizeLocked(&blocks, &size)) return false;
  // The record's bytes are zeroed in pieces of one zero block.
  static uint8_t zeros[64 * 1024];
  uint32_t at = mInfo.readPos;
  // Each 64 KiB piece goes through TransferLocked, which splits it further at file ends and wraps
  // at the capacity.
  for (size_t left = size; left > 0;) {
    const size_t piece = std::min(left, sizeof(zeros));
    if (!TransferLocked(at, zeros, piece, true)) return false;
    at = Advance(at, piece);
    left -= piece;
  }
  // readPos moves by the checked size only after every piece is zeroed. A failed zeroing leaves
  // the record and the count in place.
  mInfo.readPos = Advance(mInfo.readPos, size);
  --mInfo.count;
  return SaveFileInfoLocked();
}
