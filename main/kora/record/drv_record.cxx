/*
 * Appends queued driving-data records to numbered DRV files on the card, and keeps an index on a
 * NAND partition so the next recording resumes where the last one stopped. DRVPut copies each
 * record into the fixed-size queue and wakes the thread. Run waits under mMutex and drains the
 * queue through WriteQueued, which opens, fills and rolls over files, while FileWrite starts a
 * block with WriteStartPosInfo on its first record. Checkpoint and FileClose commit a block in a
 * fixed order: they sync the file data, write the end time and count into the block header, sync
 * again, then rewrite the index with SetIdxInfo. RecStart reloads the file count and the index,
 * and RecStop drains what still fits and closes the file, both under the same mutex.
 */
#include "main/kora/record/drv_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/version.h"
#include "platform/fat_attributes.h"
#include "platform/path_root.h"

using drvformat::DrvIndexChoice;
using drvformat::DrvTime;

// These definitions give the static constexpr members storage for when they are odr-used, as
// kDirectory is when passed to snprintf. From C++17 on such members are already inline.
constexpr char DRVRecord::kDirectory[];
constexpr char DRVRecord::kIndexDevice[];
constexpr char DRVRecord::kIndexFallbackDevice[];
constexpr unsigned DRVRecord::kQueueSlots;
constexpr std::chrono::seconds DRVRecord::kCheckpointPeriod;

namespace {
constexpr char kSource[] = "drv_record.cxx";
// The wait's timeout, so Run rechecks mStop and the checkpoint timer at least every 100 ms even
// while no records arrive.
constexpr auto kWaitForRecord = std::chrono::milliseconds(100);
constexpr auto kWriteFailLogPeriod = std::chrono::minutes(1);

// Truncates to whole milliseconds: tv_sec 5 and tv_usec 250999 give 5250.
uint64_t Millis(const timeval& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000u + static_cast<uint64_t>(time.tv_usec) / 1000u;
}

bool Exists(const std::string& hostPath) { return access(hostPath.c_str(), F_OK) == 0; }

bool IsDirectory(const std::string& hostPath) {
  struct stat status {};
  return stat(hostPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}
}  // namespace

DRVRecord::DRVRecord() : DRVRecord(Clock::System()) {}

// The queue holds kQueueSlots records of kRecordSize bytes each.
DRVRecord::DRVRecord(const Clock& clock) : mClock(clock), mQueue(kQueueSlots, drvformat::kRecordSize) {
  OnCreate();
  mDirPresent = IsDirectory(PathRoot::Resolve(kDirectory));
}

DRVRecord::~DRVRecord() { OnDestroy(); }

int DRVRecord::OnCreate() {
  SetClassname("DRVRecordTh");
  return 0;
}

// RecStop runs first so the file is closed before the thread is told to end. The empty lock_guard
// makes sure Run is either already waiting or has not yet tested its predicate, so the notify
// cannot fall between the two.
void DRVRecord::OnDestroy() {
  RecStop();
  mStop.store(true);
  {
    std::lock_guard<std::mutex> lock(mMutex);
  }
  mWake.notify_all();
  if (IsRunning()) StopUntilExit();
}

// --- Start, stop, intake -----------------------------------------------------------

void DRVRecord::RecStart() {
  std::lock_guard<std::mutex> lock(mMutex);
  // The card may have changed since this object was made.
  mDirPresent = IsDirectory(PathRoot::Resolve(kDirectory));
  // The number of data files found becomes the wrap limit for mFileIndex. It is a count, not the
  // highest file number.
  mRecycleMax = static_cast<uint32_t>(CountDataFiles());
  GetIdxInfo();
  // Keeps the stored write position and block count for the first FileOpen, so a new recording
  // appends to the file the index names.
  mFreshFile = false;
  mBlockStartPending = true;
  mRecording.store(true);
}

void DRVRecord::RecStop() {
  std::lock_guard<std::mutex> lock(mMutex);
  RecStopLocked();
}

void DRVRecord::RecStopLocked() {
  // mRecRunning is private and is never set back to true in this class, so this body runs at most
  // once per object. A RecStop before RecStart does nothing.
  if (!mRecRunning.load() || !mRecording.load()) return;
  // Run leaves its loop once it gets the mutex back.
  mStop.store(true);
  mRecRunning.store(false);
  mRecording.store(false);
  DeviceDebug::Print(DeviceDebug::White, "Drv Record Stop %d\n", mQueue.Size());
  if (mFd.valid()) {
    // Drains the queue into the open file only. A record that needs a new file is popped and
    // dropped rather than opening the next file, while the records after it are still tried.
    // FileWrite pops the records it writes.
    while (__vbuffer_type* head = mQueue.Get()) {
      const __vbuffer_type rec = *head;
      if (FileWriteReady(rec)) {
        FileWrite(rec);
      } else {
        mQueue.Pop();
      }
    }
    FileClose();
  }
  // Clears whatever is left, for example every queued record when no file was open.
  mQueue.Reset();
  mWake.notify_all();
}

void DRVRecord::DRVPut(__vbuffer_type* rec) {
  // A null or empty record is ignored.
  if (!mRecording.load() || rec == nullptr || rec->virt == nullptr || rec->size == 0) return;
  // The record is copied into a zero-filled record-sized buffer: a longer record is cut to
  // kRecordSize bytes, and a shorter one is padded with zeros.
  uint8_t bytes[drvformat::kRecordSize] = {};
  std::memcpy(bytes, rec->virt, std::min<size_t>(rec->size, sizeof(bytes)));
  mQueue.Put(bytes, rec->time);
  // Taking the mutex orders the wake-up after the writer's look at the
  // queue, so it is never lost.
  {
    std::lock_guard<std::mutex> lock(mMutex);
  }
  mWake.notify_one();
}

DRVRecord::Position DRVRecord::CurrentPosition() {
  std::lock_guard<std::mutex> lock(mMutex);
  return Position{mFileIndex, mWritePos, mBlockCount, mFd.valid()};
}

// --- The thread ----------------------------------------------------------------------

void DRVRecord::Run() {
  // The mutex is held for the whole loop and released only inside wait_for.
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mStop.load()) {
    mWake.wait_for(lock, kWaitForRecord, [this] { return mStop.load() || mQueue.Size() > 0; });
    if (mStop.load()) break;
    if (!mRecording.load()) {
      // A record that raced the stop is not written.
      mQueue.Reset();
      continue;
    }
    WriteQueued();
    // The commit runs only when a file is open, its block is started and already had its first
    // commit, records came since the last commit, and 10 s have passed. For example, with a commit
    // at t=0 and records still arriving, the next pass at or after t=10 s commits. If no new
    // records arrived, nothing is rewritten.
    if (mFd.valid() && !mBlockStartPending && mLastCheckpoint && mDataCount != mCommittedCount &&
        mClock.SteadyNow() - *mLastCheckpoint >= kCheckpointPeriod) {
      Checkpoint();
    }
  }
}

// The head record is read but not popped, so a record that does not fit stays at the front. After
// FileClose sets mFreshFile, the next pass opens the following file from its start and writes the
// record there.
void DRVRecord::WriteQueued() {
  while (mRecording.load()) {
    __vbuffer_type* head = mQueue.Get();
    if (head == nullptr) return;
    const __vbuffer_type rec = *head;
    // 1. The record fits the open file.
    if (FileWriteReady(rec)) {
      FileWrite(rec);
      continue;
    }
    if (!mFd.valid()) {
      // 2. No file open: open the current one.
      if (FileOpen() && FileWriteReady(rec)) {
        FileWrite(rec);
        continue;
      }
      // 4. No file to write into: the record is dropped.
      if (!mFd.valid()) {
        mQueue.Pop();
        continue;
      }
    }
    // 3. The open file is full: the record waits for the next file.
    FileClose();
    mFreshFile = true;
  }
}

// --- The index -----------------------------------------------------------------------

std::string DRVRecord::IndexDevicePath() const {
  // Uses the first device when its node exists, otherwise the fallback, without checking that the
  // fallback exists.
  const std::string path = PathRoot::Resolve(kIndexDevice);
  return Exists(path) ? path : PathRoot::Resolve(kIndexFallbackDevice);
}

void DRVRecord::GetIdxInfo() {
  uint8_t bytes[drvformat::kIndexSize] = {};
  ssize_t got = -1;
  // A failed open or read leaves got at -1, so ChooseIndex gets zero bytes. A short read passes
  // only the bytes read. The lambda lets ChooseIndex test whether a file number exists on the
  // card.
  UniqueFd fd(open(IndexDevicePath().c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.valid()) {
    do {
      got = pread(fd.get(), bytes, sizeof(bytes), 0);
    } while (got < 0 && errno == EINTR);
  }
  const DrvIndexChoice choice =
      drvformat::ChooseIndex(bytes, got < 0 ? 0 : static_cast<size_t>(got), mRecycleMax,
                             [this](uint32_t file) { return Exists(PathRoot::Resolve(FilePath(file))); });
  switch (choice.outcome) {
    case DrvIndexChoice::kDefaults:
    case DrvIndexChoice::kStored: break;
    case DrvIndexChoice::kNextFile:
      DeviceDebug::Print(DeviceDebug::White, "Recycle Max %d File Index %d Block Count %d\n",
                         static_cast<int>(mRecycleMax), static_cast<int>(choice.index.file),
                         static_cast<int>(choice.stored.blocks));
      break;
    case DrvIndexChoice::kRejected:
      DeviceDebug::Print(DeviceDebug::Yellow,
                         "Drv index ignored: file %u position %u of %d files, starting at data_00000%s\n",
                         choice.stored.file, choice.stored.position, static_cast<int>(mRecycleMax), "");
      break;
  }
  // The write and block positions both take the stored position, so the next block starts where
  // the last commit left the write position.
  mFileIndex = choice.index.file;
  mWritePos = choice.index.position;
  mBlockPos = choice.index.position;
  mBlockCount = choice.index.blocks;
}

void DRVRecord::SetIdxInfo() {
  drvformat::DrvIndex index;
  index.file = mFileIndex;
  index.position = mWritePos;
  // mBlockCount advances only in FileClose, so the open block is not yet in it. The first block of
  // a file stores 1.
  index.blocks = mBlockCount + 1;
  uint8_t bytes[drvformat::kIndexSize];
  drvformat::EncodeIndex(index, bytes);
  UniqueFd fd(open(IndexDevicePath().c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) {
    KORA_ERROR_LINE(kSource, "cannot open the driving-data index: %s", std::strerror(errno));
    return;
  }
  ssize_t written;
  do {
    written = pwrite(fd.get(), bytes, sizeof(bytes), 0);
  } while (written < 0 && errno == EINTR);
  // A short write or a failed fsync is only logged and not retried.
  if (written != static_cast<ssize_t>(sizeof(bytes)) || fsync(fd.get()) != 0) {
    KORA_ERROR_LINE(kSource, "cannot write the driving-data index: %s", std::strerror(errno));
  }
}

// --- The file ------------------------------------------------------------------------

std::string DRVRecord::FilePath(uint32_t index) const {
  char path[64];
  // Index 7 gives "/mnt/sdcard/DRV/data_00007.drv".
  snprintf(path, sizeof(path), "%s/data_%05u.drv", kDirectory, index);
  return path;
}

int DRVRecord::CountDataFiles() const {
  // Returns 0 when the directory cannot be opened, and counts only names that IsDataFileName
  // accepts.
  DIR* dir = opendir(PathRoot::Resolve(kDirectory).c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (drvformat::IsDataFileName(entry->d_name)) ++count;
  }
  closedir(dir);
  return count;
}

void DRVRecord::MakeMainHeader(drvformat::_drv_main_t* main) {
  *main = drvformat::_drv_main_t();
  if (SharedData* board = SharedManager::Board()) board->GetWifiMac(main->mac);
  // Forces a NUL terminator in case the board filled the whole field.
  main->mac[sizeof(main->mac) - 1] = '\0';
  CopyText(main->version, KORA_VERSION);
  if (ConfigManager* config = ConfigManager::Peek()) {
    char serial[ConfigManager::kSerialFormatSize] = {};
    config->GetSerialFormatString(serial);
    // Terminates the serial in case GetSerialFormatString filled the whole buffer.
    serial[sizeof(serial) - 1] = '\0';
    CopyText(main->serial, serial);
  }
}

bool DRVRecord::FileOpen() {
  const std::string path = FilePath(mFileIndex);
  // There is no O_CREAT, so only a file that already exists is used. When the directory was
  // absent, mFd stays invalid and the open counts as failed.
  if (mDirPresent) mFd = UniqueFd(open(PathRoot::Resolve(path).c_str(), O_RDWR | O_CLOEXEC));
  if (!mFd.valid()) {
    // Every record retries the open: the failure is told once per outage.
    if (mOpenOutage.Failed()) DeviceDebug::Print(DeviceDebug::Yellow, "Open Fail %s\n", path.c_str());
    return false;
  }
  mOpenOutage.Ended();
  DeviceDebug::Print(DeviceDebug::White, "DrvFile Open %s\n", path.c_str());
  uint32_t attributes = 0;
  // Clears only the hidden bit and keeps the other attributes.
  if (FatAttributes::Get(mFd.get(), &attributes) && (attributes & FatAttributes::kHidden) != 0) {
    FatAttributes::Set(mFd.get(), attributes & ~FatAttributes::kHidden);
  }
  drvformat::_drv_main_t main;
  MakeMainHeader(&main);
  uint8_t header[drvformat::kMainHeaderSize];
  drvformat::EncodeMainHeader(main, header);
  // The main header is rewritten at offset 0 on every open, including a reopen to append. A failed
  // write here does not stop the open.
  WriteAt(header, sizeof(header), 0);
  mBlockStartPending = true;
  // mFreshFile is set only after a full file is closed. A file reached by rollover therefore
  // starts its blocks at kBlocksOffset with no blocks, while the file the index names keeps its
  // stored position and count.
  if (mFreshFile) {
    mFreshFile = false;
    mWritePos = drvformat::kBlocksOffset;
    mBlockPos = drvformat::kBlocksOffset;
    mBlockCount = 0;
  }
  return true;
}

bool DRVRecord::FileWriteReady(const __vbuffer_type& rec) const {
  if (!mFd.valid()) return false;
  // A block that starts with this record needs room for its header too.
  const uint64_t needed = (mBlockStartPending ? drvformat::kBlockHeaderSize : 0) + rec.size;
  return mWritePos + needed <= drvformat::kFileSize;
}

bool DRVRecord::WriteAt(const void* data, size_t length, uint32_t offset) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    // Loops on short writes and retries on EINTR. An error or a zero-byte write stops the loop,
    // and a partial write counts as failed.
    const ssize_t written = pwrite(mFd.get(), bytes + done, length - done, static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  if (done == length) return true;
  // A card that fails fails every write: told at most once a minute.
  const Clock::SteadyTime now = mClock.SteadyNow();
  // The first failure is logged, and after that at most once a minute.
  if (!mLastWriteFailLog || now - *mLastWriteFailLog >= kWriteFailLogPeriod) {
    mLastWriteFailLog = now;
    KORA_ERROR_LINE(kSource, "driving-data write of %zu bytes at %u failed: %s", length, offset,
                    std::strerror(errno));
  }
  return false;
}

bool DRVRecord::WriteStartPosInfo(const __vbuffer_type& rec) {
  mFirstMs = Millis(rec.time);
  mBlockStart = drvformat::LocalDrvTime(static_cast<time_t>(mFirstMs / 1000));
  uint8_t tableHeader[drvformat::kTableHeaderSize];
  drvformat::EncodeTableHeader(mBlockCount + 1, tableHeader);
  uint8_t entry[drvformat::kTableEntrySize];
  drvformat::EncodeTableEntry(mBlockStart, mBlockPos, entry);
  uint8_t blockHeader[drvformat::kBlockHeaderSize];
  drvformat::EncodeBlockHeader(mBlockStart, mBlockStart, 0, blockHeader);
  // The table entry for block i sits at kTableOffset + i * kTableEntrySize, so the third block
  // (mBlockCount 2) uses slot 2. The table header carrying the new count is written after the
  // entry it counts. If any write fails, the block stays pending and FileWrite drops the record.
  if (!WriteAt(blockHeader, sizeof(blockHeader), mBlockPos) ||
      !WriteAt(entry, sizeof(entry),
               static_cast<uint32_t>(drvformat::kTableOffset + drvformat::kTableEntrySize * mBlockCount)) ||
      !WriteAt(tableHeader, sizeof(tableHeader), drvformat::kTableHeaderOffset)) {
    return false;
  }
  DeviceDebug::Print(DeviceDebug::White, "DrvBlock %u Start pos %u\n", mBlockCount + 1, mBlockPos);
  mWritePos = mBlockPos + drvformat::kBlockHeaderSize;
  mDataCount = 0;
  mLastMs = mFirstMs;
  mBlockStartPending = false;
  // Cleared so FileWrite commits as soon as the block holds its first record.
  mLastCheckpoint.reset();
  return true;
}

void DRVRecord::FileWrite(const __vbuffer_type& rec) {
  if (rec.size == 0) {
    mQueue.Pop();
    return;
  }
  // A new block begins at the current write position, so blocks follow one another in the file.
  if (mBlockStartPending) mBlockPos = mWritePos;
  if (mBlockStartPending && !WriteStartPosInfo(rec)) {
    mQueue.Pop();
    return;
  }
  // On a failed write the position does not move, the record is still popped, and the next record
  // goes to the same offset.
  if (WriteAt(rec.virt, rec.size, mWritePos)) {
    mWritePos += rec.size;
    mLastMs = Millis(rec.time);
    ++mDataCount;
  }
  mQueue.Pop();
  // The block is committed once it holds its first record, then every 10 s.
  if (mDataCount > 0 && !mLastCheckpoint) Checkpoint();
}

bool DRVRecord::WriteEndPosInfo() {
  DrvTime end = mBlockStart;
  end.seconds = static_cast<uint32_t>(mLastMs / 1000);
  uint8_t time[drvformat::kTimeSize];
  drvformat::EncodeTime(end, time);
  uint8_t count[4];
  // Both fields sit at fixed offsets from mBlockPos, so each commit overwrites the same block's
  // previous end time and count.
  bytecodec::PutLe32(count, mDataCount);
  return WriteAt(time, sizeof(time), mBlockPos + drvformat::kBlockEndOffset) &&
         WriteAt(count, sizeof(count), mBlockPos + drvformat::kBlockCountOffset);
}

void DRVRecord::Checkpoint() {
  // The time and committed count are set before any write, so even a failed commit holds off the
  // next attempt for 10 s.
  mLastCheckpoint = mClock.SteadyNow();
  mCommittedCount = mDataCount;
  // The records reach the card before the header and the index count them.
  fdatasync(mFd.get());
  if (!WriteEndPosInfo()) return;
  fdatasync(mFd.get());
  SetIdxInfo();
}

void DRVRecord::FileClose() {
  // Only a started block is finished. A file that was opened but never written gets no end info
  // and no added block.
  if (mFd.valid() && !mBlockStartPending) {
    fdatasync(mFd.get());
    if (WriteEndPosInfo()) {
      DeviceDebug::Print(DeviceDebug::White, "Write EndPos DATA CNT %d Time %d pos %u !!!!!!!!!!!!!!\n",
                         static_cast<int>(mDataCount), static_cast<int>(mLastMs / 1000), mWritePos);
    }
    fdatasync(mFd.get());
    SetIdxInfo();
    // Incremented after SetIdxInfo stored mBlockCount + 1, so the index and the next block's table
    // slot agree.
    ++mBlockCount;
  }
  mBlockStartPending = true;
  mLastCheckpoint.reset();
  if (!mFd.Reset()) DeviceDebug::Print(DeviceDebug::Yellow, "Drv FD Close Err%s\n", "");
  // With mRecycleMax 3 the files go 0, 1, 2, 0. With 0 or 1 the index is always 0.
  mFileIndex = mFileIndex + 1 >= mRecycleMax ? 0 : mFileIndex + 1;
}
