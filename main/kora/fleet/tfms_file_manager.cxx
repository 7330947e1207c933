/*
 * Keeps the event index file and runs the back-end's file jobs. Each index call opens the file
 * afresh under mLock and trusts only the record count CountLocked derives from the file's size.
 * Requests arrive through setSnapshotInfo, setVideoInfo, setFileCommand and QueueInstall, which
 * push FileJob entries under mJobLock; the thread's Run wakes every cycle and RunJobs drains them
 * one at a time. Results go to the TFMSTransfers given to SetTransfers, as a file to upload or a
 * refusal.
 */
#include "main/kora/fleet/tfms_file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_writer.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/device/sys_update.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/fleet/teltonika_fields.h"
#include "main/kora/fleet/tfms_transfers.h"
#include "main/kora/neighbours.h"
#include "main/kora/shutdown.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/fd_io.h"
#include "platform/path_root.h"

namespace {

constexpr size_t kCountSize = 4;
constexpr const char* kNotListed = "Not Listed";
// The number of records a 32-bit count may claim that we take at all.
constexpr long kMaxRecords = (1L << 31) / evt_info_data::kSize;

// Seeks to an absolute offset, then reads all `size` bytes; a short seek or read gives false.
bool ReadAt(int fd, void* data, size_t size, off_t offset) {
  return lseek(fd, offset, SEEK_SET) == offset && ReadFully(fd, data, size);
}

bool WriteAt(int fd, const void* data, size_t size, off_t offset) {
  return lseek(fd, offset, SEEK_SET) == offset && WriteFully(fd, data, size);
}

// Records follow the 4-byte count: index 2 starts at 4 + 2 × 31 = 66.
off_t RecordOffset(long index) { return static_cast<off_t>(kCountSize + evt_info_data::kSize * index); }

}  // namespace

// Bytes 0-1 number, 2 event bit, 3-10 time, 11-14 and 15-18 the position, 19 speed, 20 unit, 21-30
// name: 31 in all.
void evt_info_data::Store(uint8_t* out) const {
  ByteWriter w(out, kSize);
  w.Le16(number);
  w.U8(eventBit);
  w.Le64(timeMs);
  w.Be32(static_cast<uint32_t>(latitude));
  w.Be32(static_cast<uint32_t>(longitude));
  w.U8(speed);
  w.U8(speedUnit);
  w.Bytes(name.data(), name.size());
}

// Reads the offsets Store writes; the position's unsigned words are cast back to signed.
evt_info_data evt_info_data::Load(const uint8_t* in) {
  evt_info_data r;
  r.number = bytecodec::GetLe16(in);
  r.eventBit = in[2];
  r.timeMs = bytecodec::GetLe64(in + 3);
  r.latitude = static_cast<int32_t>(bytecodec::GetBe32(in + 11));
  r.longitude = static_cast<int32_t>(bytecodec::GetBe32(in + 15));
  r.speed = in[19];
  r.speedUnit = in[20];
  std::memcpy(r.name.data(), in + 21, r.name.size());
  return r;
}

void TFMSFileManager::WitreEvtInfo(int kind, unsigned long long timeMs) {
  SharedData* board = SharedManager::Board();
  // A missing board counts as not recording, and the record is dropped.
  const bool recording = board != nullptr && board->GetRecord();
  DeviceDebug::Print(DeviceDebug::White, "Record %d\n", recording ? 1 : 0);
  if (!recording) return;
  const calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  evt_info_data record;
  record.eventBit = static_cast<uint8_t>(kind);
  record.timeMs = timeMs;
  double latitude = 0;
  double longitude = 0;
  board->GetLaLongitude(latitude, longitude);
  record.latitude = teltonika_fields::ScaledDegrees(latitude);
  record.longitude = teltonika_fields::ScaledDegrees(longitude);
  record.speedUnit = conf.Speed.Type;
  record.speed = teltonika_fields::Speed(board->GetSpeed(), conf.Speed.Type);
  // With face IDs stored, the current match name is copied, cut to 10 bytes with no closing zero
  // when it fills them; with none stored only kind 64 gets "Not Listed", which fills the field,
  // and other kinds keep an all-zero name.
  if (teltonika_fields::FaceIdsStored()) {
    const std::string name = teltonika_fields::FaceMatchName();
    std::memcpy(record.name.data(), name.data(), std::min(name.size(), record.name.size()));
    DeviceDebug::Print(DeviceDebug::White, "WitreEvtInfo Name %s\n", name.c_str());
  } else if (kind == kUnknownDriver) {
    std::memcpy(record.name.data(), kNotListed, std::strlen(kNotListed));
  }
  // The static entry goes through the singleton, so the append takes its lock.
  Instance()->AppendEvtInfo(record);
}

long TFMSFileManager::CountLocked(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  // A file shorter than the count, such as one just created, counts as empty.
  if (st.st_size < static_cast<off_t>(kCountSize)) return 0;
  uint8_t count[kCountSize];
  if (!ReadAt(fd, count, sizeof(count), 0)) return -1;
  const long claimed = static_cast<long>(bytecodec::GetLe32(count));
  // The records the file's size can back, capped at kMaxRecords; e.g. a 76-byte file holds (76 −
  // 4) / 31 = 2, so a claimed 5 is taken as 2 and the trailing partial bytes are never read.
  const long held = std::min<long>((st.st_size - static_cast<off_t>(kCountSize)) / evt_info_data::kSize, kMaxRecords);
  if (claimed > held) {
    DeviceDebug::Print(DeviceDebug::Red, "evt.info counts %ld records but holds %ld: taken as %ld\n", claimed, held,
                       held);
    return held;
  }
  return claimed;
}

bool TFMSFileManager::AppendEvtInfo(evt_info_data record) {
  std::lock_guard<std::mutex> lock(mLock);
  const std::string path = PathRoot::Resolve(kEvtInfoPath);
  // O_CREAT lets the first append create the file; its size 0 counts as 0 records, so the record
  // lands at offset 4 with count 1.
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) {
    DeviceDebug::Print(DeviceDebug::Red, "evt.info open fail %s\n", path.c_str());
    return false;
  }
  const long count = CountLocked(fd.get());
  // A count that cannot be read, or one already at the cap, refuses the append.
  if (count < 0 || count >= kMaxRecords) return false;
  // The running number is the count before this append, so the first record gets 0.
  record.number = static_cast<uint16_t>(count);
  uint8_t bytes[evt_info_data::kSize];
  record.Store(bytes);
  uint8_t newCount[kCountSize];
  // The record goes at RecordOffset(count), replacing any bytes past the counted records; if power
  // fails before the count is written, the old count still stands and the new bytes lie beyond it,
  // unread.
  bytecodec::PutLe32(newCount, static_cast<uint32_t>(count + 1));
  // The record first, then the count that takes it in.
  if (!WriteAt(fd.get(), bytes, sizeof(bytes), RecordOffset(count)) ||
      !WriteAt(fd.get(), newCount, sizeof(newCount), 0)) {
    DeviceDebug::Print(DeviceDebug::Red, "evt.info write fail%s\n", "");
    return false;
  }
  return true;
}

int TFMSFileManager::ReadEvtInfo(int index, evt_info_data* out) {
  std::lock_guard<std::mutex> lock(mLock);
  UniqueFd fd(open(PathRoot::Resolve(kEvtInfoPath).c_str(), O_RDONLY | O_CLOEXEC));
  // A missing file, a negative index and, below, a count of -1 all give 0.
  if (!fd.valid() || index < 0) return 0;
  const long count = CountLocked(fd.get());
  if (index >= count) return 0;
  uint8_t bytes[evt_info_data::kSize];
  if (!ReadAt(fd.get(), bytes, sizeof(bytes), RecordOffset(index))) return 0;
  *out = evt_info_data::Load(bytes);
  return 1;
}

int TFMSFileManager::ReadTotalCount() {
  std::lock_guard<std::mutex> lock(mLock);
  UniqueFd fd(open(PathRoot::Resolve(kEvtInfoPath).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  // An unreadable count (-1) reports 0.
  return static_cast<int>(std::max(CountLocked(fd.get()), 0L));
}

int TFMSFileManager::RemoveEvtInfo() {
  std::lock_guard<std::mutex> lock(mLock);
  const std::string path = PathRoot::Resolve(kEvtInfoPath);
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A missing file counts as 0, and nothing is removed.
  const long count = fd.valid() ? CountLocked(fd.get()) : 0;
  if (count <= 0) {
    DeviceDebug::Print(DeviceDebug::White, "t_idx is 0 do not del%s\n", "");
    return 0;
  }
  // The image is the new count plus records 1 to count − 1; e.g. count 3 gives 4 + 62 = 66 bytes,
  // and count 1 gives only a zero count, with no read.
  const size_t rest = evt_info_data::kSize * static_cast<size_t>(count - 1);
  std::vector<uint8_t> image(kCountSize + rest);
  bytecodec::PutLe32(image.data(), static_cast<uint32_t>(count - 1));
  if (rest > 0 && !ReadAt(fd.get(), image.data() + kCountSize, rest, RecordOffset(1))) return 0;
  const std::string temporary = path + ".new";
  // A temporary left by an earlier failed attempt is removed, since O_EXCL below would otherwise
  // fail.
  unlink(temporary.c_str());
  {
    UniqueFd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    // fsync before the rename, so the renamed file's contents are already on the card.
    if (!out.valid() || !WriteAt(out.get(), image.data(), image.size(), 0) || fsync(out.get()) != 0) {
      DeviceDebug::Print(DeviceDebug::Red, "evt.info rewrite fail%s\n", "");
      unlink(temporary.c_str());
      return 0;
    }
  }
  // rename replaces the old index in one step; on failure the old index stays and the temporary is
  // removed.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return 0;
  }
  return 1;
}

// --- File jobs -------------------------------------------------------------

TFMSFileManager::TFMSFileManager(const Clock& clock) : mClock(clock) { OnCreate(); }

TFMSFileManager::~TFMSFileManager() {
  // Stop first, so the thread has exited before OnDestroy.
  Stop();
  OnDestroy();
}

int TFMSFileManager::OnCreate() {
  // The base names the object "device_thread.cxx": it goes first, so that
  // the thread runs as "TFMSFile".
  DeviceThread::OnCreate();
  DeviceThread::SetClassname("TFMSFile");
  return 0;
}

void TFMSFileManager::Stop() {
  mStop.store(true);
  {
    // Notifying under mWakeLock means Run is either before its predicate check, and sees the flag,
    // or already waiting, and is woken; it cannot miss both.
    std::lock_guard<std::mutex> lock(mWakeLock);
    mWake.notify_all();
  }
  StopUntilExit();
}

void TFMSFileManager::SetTransfers(TFMSTransfers* transfers) {
  std::lock_guard<std::mutex> lock(mJobLock);
  mTransfers = transfers;
}

void TFMSFileManager::Queue(const FileJob& job) {
  std::lock_guard<std::mutex> lock(mJobLock);
  mJobs.push_back(job);
}

void TFMSFileManager::setFileCommand(int job) {
  FileJob entry;
  entry.job = job;
  Queue(entry);
}

// Peeks at the oldest job without removing it; 0 when none is queued.
int TFMSFileManager::getFileCommand(int* job) {
  std::lock_guard<std::mutex> lock(mJobLock);
  if (mJobs.empty()) return 0;
  *job = mJobs.front().job;
  return 1;
}

bool TFMSFileManager::setSnapshotInfo(const TPacket* packet) {
  FileJob job;
  job.id = packet->id();
  job.command = packet->command();
  // 0x96 needs at least 8 payload bytes holding a little-endian time in ms; a value at or above
  // 2^63 turns negative when cast and is refused.
  if (packet->command() == 0x96) {
    if (packet->payloadSize() < 8) return false;
    job.timeMs = static_cast<long long>(bytecodec::GetLe64(packet->payload()));
    if (job.timeMs < 0) return false;
    job.job = kRecordedPicture;
  } else {
    // Any other command becomes a live picture stamped with the clock's current wall time in ms.
    job.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(mClock.WallNow().time_since_epoch()).count();
    job.job = kLivePicture;
  }
  Queue(job);
  return true;
}

bool TFMSFileManager::setVideoInfo(const TPacket* packet) {
  SharedData* board = SharedManager::Board();
  // Refused without a board, while not recording, or with under 9 payload bytes: the time in bytes
  // 0-7, the duration in seconds in byte 8 (0-255).
  if (board == nullptr || !board->GetRecord() || packet->payloadSize() < 9) return false;
  FileJob job;
  job.job = kRecordedVideo;
  job.id = packet->id();
  job.command = packet->command();
  job.timeMs = static_cast<long long>(bytecodec::GetLe64(packet->payload()));
  job.durationSec = packet->payload()[8];
  if (job.timeMs < 0) return false;
  Queue(job);
  return true;
}

void TFMSFileManager::QueueInstall(int job, uint16_t id, uint8_t command) {
  FileJob entry;
  entry.job = job;
  entry.id = id;
  entry.command = command;
  Queue(entry);
}

void TFMSFileManager::Run() {
  while (!mStop.load()) {
    {
      std::unique_lock<std::mutex> lock(mWakeLock);
      // Wakes after kCycle (100 ms), or at once on stop.
      mWake.wait_for(lock, kCycle, [this] { return mStop.load(); });
    }
    // Stopping leaves queued jobs unrun.
    if (mStop.load()) break;
    RunJobs();
  }
}

// Pops one job at a time under mJobLock and runs it outside the lock, so Queue is not blocked
// during a slow job and jobs queued meanwhile run in the same pass.
void TFMSFileManager::RunJobs() {
  for (;;) {
    FileJob job;
    {
      std::lock_guard<std::mutex> lock(mJobLock);
      if (mJobs.empty()) return;
      job = mJobs.front();
      mJobs.pop_front();
    }
    RunJob(job);
  }
}

void TFMSFileManager::RunJob(const FileJob& job) {
  switch (job.job) {
    case kLivePicture: LivePicture(job); break;
    case kRecordedPicture: RecordedPicture(job); break;
    case kRecordedVideo: RecordedVideo(job); break;
    case kFirmware:
    case kProfile: Install(job); break;
    default: break;
  }
  // Every job numbered 3 or below, done or refused, clears the transfers' upload-queued flag;
  // install jobs leave it.
  if (job.job <= kRecordedVideo && mTransfers != nullptr) mTransfers->SetUploadQueued(false);
}

void TFMSFileManager::LivePicture(const FileJob& job) {
  SaveImageManager* saver = SaveImageManager::Instance();
  const std::string path = TFMSTransfers::kImagePath;
  // The old image is removed first, so the check below passes only for a newly written file.
  unlink(PathRoot::Resolve(path).c_str());
  saver->SetSaveFlag(true);
  saver->saveAlgJPEG(path);
  saver->SetSaveFlag(false);
  // The existence check comes kLivePictureWait (500 ms) after the save request; a file still
  // absent then refuses the request.
  mClock.SleepFor(kLivePictureWait);
  if (access(PathRoot::Resolve(path).c_str(), F_OK) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "Error From Live Sanpshoto%s\n", "");
    if (mTransfers != nullptr) mTransfers->sendFileNack(job.id, job.command);
    return;
  }
  DeviceDebug::Print(DeviceDebug::White, "Good Sanpshot FROM Live %s\n", "");
  if (mTransfers != nullptr) {
    mTransfers->sendSnapInfo(path, job.id, job.command, static_cast<uint64_t>(job.timeMs),
                             SaveImageManager::kSnapshotWidth, SaveImageManager::kSnapshotHeight);
  }
}

void TFMSFileManager::RecordedPicture(const FileJob& job) {
  Neighbours& neighbours = Neighbours::Get();
  // Milliseconds to whole seconds, e.g. 5123 ms gives second 5.
  const long long seconds = job.timeMs / 1000;
  const std::string path = TFMSTransfers::kImagePath;
  // When the recording-time check answers true, the request is refused before any extraction.
  if (neighbours.RecordManagerCheckRecTime(seconds, 0)) {
    DeviceDebug::Print(DeviceDebug::Red, "Current Rec Time Can't Extract Snapshot%s\n", "");
    if (mTransfers != nullptr) mTransfers->sendFileNack(job.id, job.command);
    return;
  }
  if (!neighbours.RecordStorageGetSnapshotFile(seconds, path)) {
    DeviceDebug::Print(DeviceDebug::Red, "Error From SD Sanpshot%s\n", "");
    if (mTransfers != nullptr) mTransfers->sendFileNack(job.id, job.command);
    return;
  }
  DeviceDebug::Print(DeviceDebug::White, "Good Sanpshot FROM SD %s\n", "");
  if (mTransfers != nullptr) {
    mTransfers->sendSnapInfo(path, job.id, job.command, static_cast<uint64_t>(job.timeMs),
                             SaveImageManager::kFrameWidth, SaveImageManager::kFrameHeight);
  }
}

void TFMSFileManager::RecordedVideo(const FileJob& job) {
  Neighbours& neighbours = Neighbours::Get();
  // One second is taken off durations above 1: 10 gives a cut from start to start + 9 s and an end
  // stamp of timeMs + 9000; 0 and 1 stay as they are.
  const int duration = job.durationSec > 1 ? job.durationSec - 1 : job.durationSec;
  const long long start = job.timeMs / 1000;
  const std::string path = TFMSTransfers::kVideoPath;
  if (neighbours.RecordManagerCheckRecTime(start, duration)) {
    DeviceDebug::Print(DeviceDebug::Red, "Current Rec Time Can't Extract Video%s\n", "");
    if (mTransfers != nullptr) mTransfers->sendFileNack(job.id, job.command);
    return;
  }
  if (!neighbours.RecordStorageGetPlayBackFile(start, start + duration, path, 0)) {
    DeviceDebug::Print(DeviceDebug::Red, "Error From Video SD%s\n", "");
    if (mTransfers != nullptr) mTransfers->sendFileNack(job.id, job.command);
    return;
  }
  DeviceDebug::Print(DeviceDebug::White, "Good Video File %s\n", "");
  if (mTransfers != nullptr) {
    mTransfers->sendVideoInfo(path, job.id, job.command, static_cast<uint64_t>(job.timeMs),
                              static_cast<uint64_t>(job.timeMs) + static_cast<uint64_t>(duration) * 1000u);
  }
}

void TFMSFileManager::Install(const FileJob& job) {
  Neighbours& neighbours = Neighbours::Get();
  SysUpdate updater("/tmp");
  const bool firmware = job.job == kFirmware;
  // Firmware looks for the update file, the profile for a vehicle file; either must be found and
  // then processed, else the request is refused.
  const bool found =
      firmware ? neighbours.SysUpdateCheckUpdateFile(updater, false) : neighbours.SysUpdateTFindVehicle(updater);
  if (!found || !neighbours.SysUpdateUpdateProcess(updater)) {
    DeviceDebug::Print(DeviceDebug::Red, "%s%s\n",
                       firmware ? "Update Fail From RS232" : "VehicleProfileUpdate Fail From RS232", "");
    if (mTransfers != nullptr) mTransfers->sendFileNack(job.id, job.command);
    return;
  }
  // Firmware marks send_config and writes the configuration before the reboot request.
  if (firmware) {
    DeviceDebug::Print(DeviceDebug::White, "fms fw udpate reboot%s\n", "");
    ConfigManager* config = ConfigManager::Instance();
    config->GetCalibConf()->TELTONIKA_MISCELLANEOUS.send_config = true;
    config->WriteConfiguration(false);
  } else {
    DeviceDebug::Print(DeviceDebug::White, "fms Vehicle profile udpate reboot%s\n", "");
  }
  // Each successful install ends in a reboot request.
  RequestPowerOff(DSM_REASON_POWEROFF_REBOOT);
}
