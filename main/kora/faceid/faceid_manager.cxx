/*
 * Keeps the in-memory list of face-ID drivers (mFaces) and moves it between that list, two NAND
 * partitions, dump files, single-driver files, incoming streams and the older archive store. Every
 * list access goes through LockStore, a timed try-lock; each caller turns its failure into false
 * or 0. Flash work runs under a FlashBusyGuard, and flash or file I/O mostly works on a Snapshot
 * copy taken with the lock released. Loading tries the NAND copies first and falls back to
 * converting the older archive, which is erased only after the converted list is on NAND.
 * Positions are 1-based for GetFaceID and DeleteFaceID but 0-based for RenameFaceID,
 * WriteFaceID2File and ReadFaceIDFromFile.
 */
#include "main/kora/faceid/faceid_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/device/device_sdcard.h"
#include "main/kora/faceid/face_id_dump.h"
#include "main/kora/config/flash_busy_guard.h"
#include "main/kora/shutdown.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/base/unique_fd.h"
#include "platform/fd_io.h"
#include "platform/path_root.h"

namespace {

constexpr char kSourceName[] = "faceid_manager.cxx";

void PrintLine(const char* format, const char* text) {
  std::printf(format, text);
  std::fflush(stdout);
}

// A name field that may lack its terminator, printable.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Writes `data` over the start of the device path's file (created for a
// plain file path); the whole length or false.
bool WriteFile(const std::string& devicePath, const uint8_t* data, size_t length, int extraFlags) {
  // Without O_CREAT in extraFlags a missing file makes open fail. Without O_TRUNC a longer file
  // keeps its tail past `length`. NAND writes pass only O_SYNC, so they overwrite the partition's
  // start.
  UniqueFd fd(::open(PathRoot::Resolve(devicePath).c_str(), O_WRONLY | O_CLOEXEC | extraFlags, 0644));
  if (!fd.valid()) return false;
  return WriteFully(fd.get(), data, length) && fd.Reset();
}

enum class FileRead { kOk, kCannotOpen, kTooLarge };

// The whole file at a device path, of at most `limit` bytes.
FileRead ReadFile(const std::string& devicePath, size_t limit, std::vector<uint8_t>* out) {
  UniqueFd fd(::open(PathRoot::Resolve(devicePath).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  // Only a regular file counts; a directory, a device node, a failed open or a failed fstat all
  // report kCannotOpen.
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return FileRead::kCannotOpen;
  // The limit is checked against the size fstat reports, before the buffer is sized to it.
  if (static_cast<uint64_t>(info.st_size) > limit) return FileRead::kTooLarge;
  out->resize(static_cast<size_t>(info.st_size));
  // A file that shrinks meanwhile reads as what is left.
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = ::read(fd.get(), out->data() + done, out->size() - done);
    // A read interrupted by a signal is retried; an error or end of file ends the loop, and the
    // buffer is cut to the bytes actually read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  return FileRead::kOk;
}

// A driver's name as a file name: no white space; "/" and control bytes
// become "_", so the file stays in its folder.
std::string FileNameOf(const char* name, size_t size) {
  std::string cleaned;
  // Stops at the first NUL or after `size` bytes, so a field without a terminator still ends; "Jo
  // hn/1" becomes "John_1".
  for (size_t i = 0; i < size && name[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isspace(c)) continue;
    cleaned += (c == '/' || std::iscntrl(c)) ? '_' : static_cast<char>(c);
  }
  return cleaned;
}

bool EnsureFolder(const std::string& devicePath) {
  const std::string folder = PathRoot::Resolve(devicePath);
  struct stat info;
  // An existing path that is not a directory fails rather than being replaced; mkdir creates only
  // the last path component.
  if (stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  return mkdir(folder.c_str(), 0755) == 0;
}

}  // namespace

// The NAND partitions are located once here; Write, Read and Erase use the paths found.
FaceIDManager::FaceIDManager() : mStoreLock("") { SearchNand(); }

// --- List operations -----------------------------------------------------------

std::unique_lock<FaceIDManager::StoreLock> FaceIDManager::LockStore() {
  std::unique_lock<StoreLock> lock(mStoreLock, std::defer_lock);
  // On timeout the returned lock does not own the mutex; every caller checks owns_lock before
  // touching mFaces.
  if (!lock.try_lock_for(kLockWait)) PrintLine("lock fail:%s\n", mStoreLock.GetName().c_str());
  return lock;
}

// Copies the list so that encoding and I/O can happen after the lock is released.
bool FaceIDManager::Snapshot(std::vector<_DataFaceID>* faces) {
  auto lock = LockStore();
  if (!lock.owns_lock()) return false;
  *faces = mFaces;
  return true;
}

int FaceIDManager::GetFaceIDSize() {
  auto lock = LockStore();
  if (!lock.owns_lock()) return 0;
  return static_cast<int>(mFaces.size());
}

bool FaceIDManager::GetFaceID(int position, _DataFaceID& out) {
  auto lock = LockStore();
  if (!lock.owns_lock()) return false;
  // Position is 1-based: position 1 is mFaces[0].
  if (position < 1 || position > static_cast<int>(mFaces.size())) {
    std::puts("wrong face id position");
    std::fflush(stdout);
    return false;
  }
  out = mFaces[static_cast<size_t>(position - 1)];
  return true;
}

// Takes no lock, so callers must already hold the store lock, as AddFaceID and FindFaceIDName do;
// names compare over the whole field up to the first NUL.
bool FaceIDManager::HasName(const char* name) const {
  for (const _DataFaceID& face : mFaces) {
    if (strncmp(face.name, name, sizeof(face.name)) == 0) return true;
  }
  return false;
}

bool FaceIDManager::AddFaceID(const _DataFaceID& record) {
  auto lock = LockStore();
  if (!lock.owns_lock()) return false;
  if (mFaces.size() >= static_cast<size_t>(kMaxFaces)) {
    std::printf("AddFaceID store full (%d)\n", kMaxFaces);
    std::fflush(stdout);
    return false;
  }
  _DataFaceID added = record;
  // The index is the list length before the push, for example 3 for a fourth driver.
  added.index = static_cast<uint16_t>(mFaces.size());
  // A name from outside may fill its field.
  added.name[sizeof(added.name) - 1] = '\0';
  if (added.name[0] == '\0') {
    std::puts("AddFaceID name empty");
    bool named = false;
    // Picks the lowest free number: with "1 driver" and "3 driver" taken, the new name is "2
    // driver". If all kMaxFaces candidates are taken, the record is not added.
    for (int number = 1; number <= kMaxFaces && !named; ++number) {
      char name[sizeof(added.name)];
      std::snprintf(name, sizeof(name), "%d driver", number);
      if (HasName(name)) continue;
      std::memset(added.name, 0, sizeof(added.name));
      CopyText(added.name, name);
      named = true;
    }
    std::fflush(stdout);
    if (!named) return false;
  } else {
    std::printf("AddFaceID name :%s\n", added.name);
    std::fflush(stdout);
  }
  mFaces.push_back(added);
  return true;
}

bool FaceIDManager::DeleteFaceID(int position) {
  auto lock = LockStore();
  if (!lock.owns_lock()) return false;
  // Position 0 means every driver; any other value is 1-based, as in GetFaceID.
  if (position == 0) {
    mFaces.clear();
    return true;
  }
  if (position < 1 || position > static_cast<int>(mFaces.size())) return false;
  mFaces.erase(mFaces.begin() + (position - 1));
  return true;
}

void FaceIDManager::DeleteFirstAddedFaceID() {
  auto lock = LockStore();
  if (!lock.owns_lock() || mFaces.empty()) return;
  mFaces.erase(mFaces.begin());
}

bool FaceIDManager::RenameFaceID(int index, const char* name) {
  auto lock = LockStore();
  if (!lock.owns_lock()) return false;
  // Unlike GetFaceID and DeleteFaceID, index here is 0-based.
  if (index < 0 || index >= static_cast<int>(mFaces.size())) return false;
  _DataFaceID& face = mFaces[static_cast<size_t>(index)];
  const std::string old = FieldText(face.name, sizeof(face.name));
  // The whole field is cleared: no tail of the old name survives.
  std::memset(face.name, 0, sizeof(face.name));
  // At most kNameBytes bytes are taken, the part a narrow dump persists; a null name leaves the
  // field empty.
  if (name != nullptr) std::memcpy(face.name, name, strnlen(name, FaceIdDump::kNameBytes));
  DeviceDebug::Print(DeviceDebug::White, "Rename pos : %d name : %s -> %s\n%s\n", index, old.c_str(), face.name, "");
  return true;
}

bool FaceIDManager::FindFaceIDName(const char* name) {
  if (name == nullptr) return false;
  auto lock = LockStore();
  if (!lock.owns_lock()) return false;
  return HasName(name);
}

// --- Flash ---------------------------------------------------------------------

void FaceIDManager::SearchNand() {
  struct stat info;
  const char* device = nullptr;
  // /dev/nandg is preferred; /dev/nandf is used only when nandg does not exist.
  for (const char* candidate : {"/dev/nandg", "/dev/nandf"}) {
    if (stat(PathRoot::Resolve(candidate).c_str(), &info) == 0) {
      device = candidate;
      break;
    }
  }
  mPartition1.clear();
  mPartition2.clear();
  if (device != nullptr) {
    // The partitions are the device path with "1" and "2" appended, e.g. "/dev/nandg1" and
    // "/dev/nandg2"; one that does not exist is left empty.
    mPartition1 = std::string(device) + "1";
    mPartition2 = std::string(device) + "2";
    if (stat(PathRoot::Resolve(mPartition1).c_str(), &info) != 0) mPartition1.clear();
    if (stat(PathRoot::Resolve(mPartition2).c_str(), &info) != 0) mPartition2.clear();
  }
  // Write and Erase need both partitions; Read uses whichever of them was found.
  mNandPresent = !mPartition1.empty() && !mPartition2.empty();
}

bool FaceIDManager::Write(const uint8_t* data, size_t length) {
  if (!mNandPresent || data == nullptr) return false;
  std::vector<uint8_t> copy(data, data + length);
  // One trailing Sum8 byte over the dump, which ReadPartition recomputes before accepting a copy.
  copy.push_back(bytecodec::Sum8(data, length));
  bool written = true;
  // Both copies are attempted even when the first fails; the result is true only when both were
  // written.
  for (const std::string& partition : {mPartition1, mPartition2}) {
    if (!WriteFile(partition, copy.data(), copy.size(), O_SYNC)) {
      DeviceDebug::Print(DeviceDebug::White, "face id write to %s failed%s\n", partition.c_str(), "");
      written = false;
    }
  }
  return written;
}

bool FaceIDManager::ReadPartition(const std::string& path, uint8_t* buffer, size_t size, size_t* length) {
  UniqueFd fd(::open(PathRoot::Resolve(path).c_str(), O_RDONLY | O_CLOEXEC));
  // The buffer must fit the largest dump before anything is read, since the count read next
  // decides how much follows.
  if (!fd.valid() || size < kMaxDumpLength) return false;
  if (!ReadFully(fd.get(), buffer, FaceIdDump::kHeaderSize)) return false;
  const uint16_t count = bytecodec::GetLe16(buffer);
  const uint16_t again = bytecodec::GetLe16(buffer + 2);
  // Both header words are checked against kMaxFaces, though only the first sets the length.
  if (count > kMaxFaces || again > kMaxFaces) {
    DeviceDebug::Print(DeviceDebug::White, "face id count %d/%d of %s over MAX 200%s\n", count, again, path.c_str(),
                       "");
    return false;
  }
  const size_t dumpLength = FaceIdDump::kHeaderSize + count * FaceIdDump::kEntrySize;
  // Reads the entries plus the checksum byte: for a count of 1, dumpLength is 4 + 4116 = 4120, so
  // 4117 more bytes are read and buffer[4120] is the checksum.
  if (!ReadFully(fd.get(), buffer + FaceIdDump::kHeaderSize, dumpLength + 1 - FaceIdDump::kHeaderSize)) return false;
  if (bytecodec::Sum8(buffer, dumpLength) != buffer[dumpLength]) {
    DeviceDebug::Print(DeviceDebug::White, "face id checksum of %s wrong%s\n", path.c_str(), "");
    return false;
  }
  *length = dumpLength;
  return true;
}

bool FaceIDManager::Read(uint8_t* buffer, size_t size, size_t* length) {
  // The first partition with a valid copy wins; a bad first copy falls through to the second.
  for (const std::string& partition : {mPartition1, mPartition2}) {
    if (!partition.empty() && ReadPartition(partition, buffer, size, length)) return true;
  }
  return false;
}

bool FaceIDManager::Erase() {
  if (!mNandPresent) return false;
  // Writes kEraseSize zero bytes over the start of each partition, so the stored header becomes
  // zero.
  const std::vector<uint8_t> zeros(kEraseSize, 0);
  bool erased = true;
  for (const std::string& partition : {mPartition1, mPartition2}) {
    if (!WriteFile(partition, zeros.data(), zeros.size(), O_SYNC)) erased = false;
  }
  return erased;
}

bool FaceIDManager::WriteNewFaceID2Flash() {
  std::vector<_DataFaceID> faces;
  // The list is copied under the lock and encoded without it; only the flash write runs under
  // FlashBusyGuard.
  if (!Snapshot(&faces)) return false;
  std::vector<uint8_t> dump(FaceIdDump::kHeaderSize + faces.size() * FaceIdDump::kEntrySize);
  // An empty store is the header 0, 0: an erased or stale copy must not
  // read as drivers.
  if (faces.empty()) {
    FaceIdDump::WriteHeader(0, dump.data());
  } else {
    // Narrow entries only; the buffer was sized exactly for them.
    FaceIdDump::Write(faces, false, dump.data(), dump.size());
  }
  FlashBusyGuard busy;
  return Write(dump.data(), dump.size());
}

bool FaceIDManager::ResetFaceID() {
  std::printf("[ERR][%s:%d] Erase FaceID\n", kSourceName, __LINE__);
  std::fflush(stdout);
  bool erased;
  {
    FlashBusyGuard busy;
    erased = Erase();
  }
  auto lock = LockStore();
  if (lock.owns_lock()) mFaces.clear();
  // True only when the erase succeeded and the list could be cleared.
  return erased && lock.owns_lock();
}

bool FaceIDManager::ReadNewFaceIDFromFlash() {
  {
    // Sized kMaxDumpLength because ReadPartition refuses smaller buffers.
    std::vector<uint8_t> buffer(kMaxDumpLength, 0);
    size_t length = 0;
    bool read;
    {
      FlashBusyGuard busy;
      read = Read(buffer.data(), buffer.size(), &length);
    }
    // A valid NAND copy, even one with count 0, ends the load here without looking at the older
    // store.
    if (read) return Dump2FaceID(buffer.data(), length);
  }

  // No valid NAND copy: the older store, converted once.
  std::vector<uint8_t> archive(MTDCtrl::kFaceIDSlotSize, 0);
  int length = 0;
  bool found;
  {
    FlashBusyGuard busy;
    found = mOldStore.MTDReadFaceID(archive.data(), length);
  }
  // Neither store holds drivers, so the list is emptied and false returned.
  if (!found || length <= 0) {
    auto lock = LockStore();
    if (lock.owns_lock()) mFaces.clear();
    return false;
  }
  // A fully read archive is appended and saved to NAND, and then CopyOldFaceID erases the older
  // store.
  if (String2FaceID(archive.data(), static_cast<size_t>(length))) return CopyOldFaceID();

  // A damaged archive: the drivers read before the damage are loaded, the
  // older store stays as it is for another attempt.
  auto lock = LockStore();
  if (!lock.owns_lock()) return false;
  mFaces.clear();
  std::deque<FaceID> records;
  // The kept records are moved out, which leaves mArchiveRecords empty.
  records.swap(mArchiveRecords);
  AppendArchiveRecords(records, false, kStartupNameChars);
  return false;
}

// --- Dumps and files -------------------------------------------------------------

int FaceIDManager::FaceID2Dump(uint8_t* buffer, size_t size, bool wide) {
  std::vector<_DataFaceID> faces;
  if (!Snapshot(&faces)) return 0;
  // The overflow is only reported; Write then returns 0, so the caller gets 0 both for an empty
  // list and for one that does not fit.
  if (!faces.empty() && FaceIdDump::Length(faces.size(), wide) > size) {
    DeviceDebug::Print(DeviceDebug::White, "face id dump of %zu drivers does not fit %zu bytes%s\n", faces.size(),
                       size, "");
  }
  return static_cast<int>(FaceIdDump::Write(faces, wide, buffer, size));
}

bool FaceIDManager::Dump2FaceID(const uint8_t* data, size_t size) {
  std::vector<_DataFaceID> faces;
  uint16_t stored = 0;
  switch (FaceIdDump::Read(data, size, &faces, &stored)) {
    case FaceIdDump::Parse::kEmpty:
      // A dump under 4 bytes or with count 0 leaves the current list unchanged and still counts as
      // success.
      return true;
    case FaceIdDump::Parse::kShort:
      DeviceDebug::Print(DeviceDebug::White, "face id dump of %zu bytes is shorter than its %d entries%s\n", size,
                         stored, "");
      return false;
    case FaceIdDump::Parse::kOk:
      break;
  }
  // FaceIdDump::Read kept only the first kMaxEntries entries of such a dump.
  if (stored > kMaxFaces) {
    DeviceDebug::Print(DeviceDebug::White, "load Face ID Cnt %d over MAX 200%s\n", stored, "");
    DeviceDebug::Print(DeviceDebug::White, "Only Save to Max%s\n", "");
  }
  auto lock = LockStore();
  if (!lock.owns_lock()) return false;
  // The whole list is replaced by the entries read.
  mFaces.swap(faces);
  return true;
}

bool FaceIDManager::WriteFaceID2File(std::string& path, bool toSd) {
  if (path.empty()) {
    const char* folder = toSd ? kSdFolder : kWebFolder;
    // Writing to SD needs a card and the folder, which is created if missing; the web folder is
    // not checked.
    if (toSd && (!Singleton<DeviceSdcard>::Instance()->Exist() || !EnsureFolder(folder))) return false;
    // On return `path` holds the default path that was used.
    path = std::string(folder) + "/" + kDumpFileName;
    if (!toSd) ::unlink(PathRoot::Resolve(path).c_str());
  }
  std::vector<_DataFaceID> faces;
  if (!Snapshot(&faces)) return false;
  // An empty list gives a zero-length dump, so the file is created or truncated to zero bytes.
  std::vector<uint8_t> dump(FaceIdDump::Length(faces.size(), false));
  FaceIdDump::Write(faces, false, dump.data(), dump.size());
  return WriteFile(path, dump.data(), dump.size(), O_CREAT | O_TRUNC);
}

bool FaceIDManager::WriteFaceID2File(const std::string& dir, int index, std::string& name) {
  std::vector<_DataFaceID> faces;
  if (!Snapshot(&faces) || index < 0 || index >= static_cast<int>(faces.size())) return false;
  const _DataFaceID& face = faces[static_cast<size_t>(index)];
  // The file name is the driver's name cleaned by FileNameOf, plus ".bin".
  const std::string fileName = FileNameOf(face.name, sizeof(face.name)) + ".bin";
  uint8_t file[FaceIdDump::kSingleDriverSize];
  // A single-driver file is the header 1, 1 followed by one narrow entry: 4120 bytes.
  FaceIdDump::WriteHeader(1, file);
  FaceIdDump::WriteEntry(face, file + FaceIdDump::kHeaderSize);
  if (!WriteFile(dir + "/" + fileName, file, sizeof(file), O_CREAT | O_TRUNC)) return false;
  name = fileName;
  return true;
}

bool FaceIDManager::ReadFaceIDFromFile(std::string& path) {
  // An empty path means the SD dump file, and `path` returns the one used.
  if (path.empty()) path = std::string(kSdFolder) + "/" + kDumpFileName;
  std::vector<uint8_t> data;
  switch (ReadFile(path, kDumpBufferSize, &data)) {
    case FileRead::kCannotOpen:
      return false;
    case FileRead::kTooLarge:
      DeviceDebug::Print(DeviceDebug::White, "face id file %s larger than %zu bytes%s\n", path.c_str(),
                         kDumpBufferSize, "");
      return false;
    case FileRead::kOk:
      break;
  }
  // An archive is recognised by its signature and replaces the whole list; anything else is read
  // as a dump.
  if (FaceIdArchive::IsArchive(data.data(), data.size())) {
    std::printf("ReadFaceIDFromFile Old Face ID %s \n", path.c_str());
    std::fflush(stdout);
    return CopyOldFaceIDFromStream(data.data(), data.size(), true);
  }
  return Dump2FaceID(data.data(), data.size());
}

bool FaceIDManager::ReadFaceIDFromFile(std::string& path, int index) {
  std::vector<uint8_t> data;
  if (ReadFile(path, kDumpBufferSize, &data) != FileRead::kOk) return false;

  _DataFaceID record;
  std::deque<FaceID> records;
  const bool archive = FaceIdArchive::IsArchive(data.data(), data.size());
  if (archive) {
    std::printf("Drvier old len %d pos %d \n", static_cast<int>(data.size()), index);
    std::fflush(stdout);
    uint32_t total = 0;
    // An archive here must hold exactly one driver.
    if (!ReadImportArchive(data.data(), data.size(), &records, &total) || total != 1) return false;
    FaceIdArchive::ToDataFaceID(records.front(), 0, kImportNameChars, &record);
  } else {
    // A dump must be at least one full entry long and announce count 1; extra bytes are ignored.
    if (data.size() < FaceIdDump::kSingleDriverSize || bytecodec::GetLe16(data.data()) != 1) return false;
    FaceIdDump::ReadEntry(data.data() + FaceIdDump::kHeaderSize, &record);
  }
  DeviceDebug::Print(DeviceDebug::White, "ADD FILE FACE ID NAME : [%s]!!!\n%s\n", record.name, "");

  auto lock = LockStore();
  if (!lock.owns_lock()) return false;
  // An index inside the list replaces that driver; any other index, including -1, appends.
  const bool replace = index >= 0 && index < static_cast<int>(mFaces.size());
  // Only an appended driver makes room by dropping the oldest.
  if (!replace && mFaces.size() >= static_cast<size_t>(kMaxFaces)) mFaces.erase(mFaces.begin());
  // A converted record's index is the count at the time it is placed.
  if (archive) record.index = static_cast<uint16_t>(mFaces.size());
  if (replace) {
    mFaces[static_cast<size_t>(index)] = record;
  } else {
    mFaces.push_back(record);
  }
  return true;
}

bool FaceIDManager::ReadFaceIDFromStream(const uint8_t* data, const char* name, int length, int mode) {
  if (data == nullptr || length < 0) return false;
  const size_t size = static_cast<size_t>(length);
  // Mode 0 replaces, 1 appends, 2 replaces and saves, 3 appends and saves; any other value appends
  // without saving.
  const bool replace = mode == 0 || mode == 2;
  const bool save = mode == 2 || mode == 3;
  bool changed = false;
  if (FaceIdArchive::IsArchive(data, size)) {
    std::printf("FaceID From Old Name : %s / Len : %d / Mode : %d\n", name != nullptr ? name : "", length, mode);
    std::fflush(stdout);
    std::deque<FaceID> records;
    uint32_t total = 0;
    if (!ReadImportArchive(data, size, &records, &total)) return false;
    // Replacing calls ResetFaceID, which erases both NAND copies as well as clearing the list,
    // before the new drivers are added.
    if (replace) ResetFaceID();
    changed = AppendArchiveRecords(records, false, kImportNameChars);
  } else {
    if (size < FaceIdDump::kSingleDriverSize || bytecodec::GetLe16(data) != 1) return false;
    _DataFaceID record;
    FaceIdDump::ReadEntry(data + FaceIdDump::kHeaderSize, &record);
    std::printf("FaceID Arc : %s / Arg : %s / Mode : %d\n", record.name, name != nullptr ? name : "", mode);
    std::fflush(stdout);
    // The stored name is replaced by the `name` argument, at most kStreamNameBytes bytes; a null
    // or empty name lets AddFaceID pick an "N driver" name.
    std::memset(record.name, 0, sizeof(record.name));
    if (name != nullptr) std::memcpy(record.name, name, strnlen(name, kStreamNameBytes));
    if (replace) ResetFaceID();
    // Drops the oldest driver when the list is full, so AddFaceID does not refuse the new one.
    if (GetFaceIDSize() >= kMaxFaces) DeleteFirstAddedFaceID();
    changed = AddFaceID(record);
  }
  // Saving writes the list to NAND and then requests a reboot; a failed write does not stop the
  // reboot request.
  if (save && changed) {
    WriteNewFaceID2Flash();
    DeviceDebug::Print(DeviceDebug::White, "reboot face id DELSR KEEPSR%s\n", "");
    RequestPowerOff(DSM_REASON_POWEROFF_REBOOT);
  }
  // True once the data is accepted, even if no driver was added.
  return true;
}

// --- The older store -----------------------------------------------------------

bool FaceIDManager::String2FaceID(const uint8_t* data, size_t size) {
  std::deque<FaceID> records;
  uint32_t total = 0;
  std::string error;
  // Keeps at most the last kMaxFaces records; when the archive is damaged, the records read before
  // the damage are kept as well.
  const bool complete = FaceIdArchive::Read(data, size, kMaxFaces, &records, &total, &error);
  if (!complete) DeviceDebug::Print(DeviceDebug::White, "face id archive refused: %s%s\n", error.c_str(), "");
  auto lock = LockStore();
  if (!lock.owns_lock()) return false;
  // Stored even when the read is incomplete, for the fallback in ReadNewFaceIDFromFlash.
  mArchiveRecords.swap(records);
  return complete;
}

bool FaceIDManager::AppendArchiveRecords(const std::deque<FaceID>& records, bool replace, size_t nameChars) {
  auto lock = LockStore();
  if (!lock.owns_lock()) return false;
  if (replace) mFaces.clear();
  for (const FaceID& record : records) {
    // When full, the oldest driver is dropped first, so one record imported into a list of
    // kMaxFaces gets index kMaxFaces - 1.
    if (mFaces.size() >= static_cast<size_t>(kMaxFaces)) mFaces.erase(mFaces.begin());
    _DataFaceID face;
    FaceIdArchive::ToDataFaceID(record, static_cast<uint16_t>(mFaces.size()), nameChars, &face);
    mFaces.push_back(face);
  }
  return true;
}

bool FaceIDManager::CopyOldFaceID() {
  std::deque<FaceID> records;
  {
    auto lock = LockStore();
    if (!lock.owns_lock()) return false;
    // Copied under the lock, which is released before AppendArchiveRecords takes it again.
    records = mArchiveRecords;
  }
  if (!AppendArchiveRecords(records, false, kStartupNameChars)) return false;
  // The older store goes only once the drivers are safe on NAND.
  if (!WriteNewFaceID2Flash()) {
    DeviceDebug::Print(DeviceDebug::White, "face id conversion not saved, older store kept%s\n", "");
    return false;
  }
  FlashBusyGuard busy;
  // A failed erase is only reported: the drivers are already on NAND, so the result stays true.
  if (!mOldStore.MTDEraseFaceID()) DeviceDebug::Print(DeviceDebug::White, "older face id store not erased%s\n", "");
  return true;
}

bool FaceIDManager::ReadImportArchive(const uint8_t* data, size_t size, std::deque<FaceID>* records,
                                      uint32_t* total) {
  std::string error;
  const bool complete = FaceIdArchive::Read(data, size, kMaxFaces, records, total, &error);
  std::printf("CopyOldFaceIDFromStream Out Size %d\n", static_cast<int>(*total));
  std::fflush(stdout);
  if (!complete) {
    DeviceDebug::Print(DeviceDebug::White, "face id archive refused: %s%s\n", error.c_str(), "");
    return false;
  }
  // A complete archive with zero records still counts as failure.
  return *total > 0;
}

bool FaceIDManager::CopyOldFaceIDFromStream(const uint8_t* data, size_t size, bool replace) {
  std::deque<FaceID> records;
  uint32_t total = 0;
  if (!ReadImportArchive(data, size, &records, &total)) return false;
  // With replace true the list is cleared before appending; only the list changes, not the NAND
  // copies.
  return AppendArchiveRecords(records, replace, kImportNameChars);
}
