/*
 * Manages the card's six directories as pools of preallocated slot files: a new recording takes
 * the oldest file of its directory by renaming it, so no space is allocated while recording. The
 * static table `dirs_`, guarded by TableMutex, holds each directory's share, capacity, usage and
 * file list sorted by name. ScanDirectory builds that list from disk, and GetOverWriteFile takes
 * from its front. Each slot file carries a repair block at kRepairOffset naming its directory,
 * share, card and slot. After a power loss, GenRepairFile reads those blocks to rename files back,
 * delete strangers and recreate missing slots. It leaves the list empty, and GetOverWriteFile
 * returns 0 on an empty list until a scan runs again.
 */
#include "main/kora/record/record_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/device/device_sdcard.h"
#include "main/kora/record/mp4_span_cutter.h"
#include "main/kora/record/recording_extractor.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/system/shell_quote.h"
#include "main/kora/neighbours.h"
#include "platform/card_space.h"
#include "platform/fat_attributes.h"
#include "platform/file_space.h"
#include "platform/path_root.h"

// Out-of-class definitions of the static constexpr members. Pre-C++17 rules need them once the
// members are bound to references.
constexpr uint32_t RecordStorage::kSlotFileSize;
constexpr uint32_t RecordStorage::kRepairOffset;

namespace {
// Percent of NOR, EVT and DSM per "RecordRatio" value, before scaling.
constexpr uint8_t kPresets[RecordStorage::kRatioPresets][3] = {
    {80, 10, 10}, {70, 20, 10}, {60, 20, 20}, {60, 10, 30}, {50, 20, 30}, {40, 20, 40},
    {30, 20, 50}, {20, 20, 60}, {10, 10, 80}, {100, 0, 0},  {0, 0, 100},
};
// The three recording shares leave room for SNP, FTP and DRV.
constexpr unsigned kScalePercent = 92;
constexpr const char* kCidPath = "/sys/block/mmcblk0/device/cid";
constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char* kLayoutTool = "/kora7/bin/riduze";
constexpr const char* kCardPartition = "/dev/mmcblk0p1";
constexpr const char* kCardDisk = "/dev/mmcblk0";
constexpr const char* kVolumeLabel = "KORA22";
// The layout tool formats and writes every slot of a large card.
constexpr std::chrono::minutes kLayoutTimeout{10};

bool IsFolder(const std::string& hostPath) {
  struct stat info;
  return stat(hostPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// NOR, EVT and DSM are consecutive in the enum, so the range test picks out exactly the three
// recording directories.
bool IsRecordingDirectory(__record_type dir) { return dir >= RECORD_TYPE_NOR && dir <= RECORD_TYPE_DSM; }

std::string DevicePath(const RecordDirectory& row, const char* name) { return std::string(row.path) + "/" + name; }

std::string HostPath(const std::string& devicePath) { return PathRoot::Resolve(devicePath); }

// The queue whose head packet dates a new file of `dir`.
PacketTimestampQueue NamingQueue(__record_type dir, const char* tag) {
  // Any tag containing "_CH1" is the second camera's file, so it is dated by that camera's queue.
  // DSM files are always dated by the pre-event queue.
  const bool rear = tag != nullptr && std::strstr(tag, "_CH1") != nullptr;
  switch (dir) {
    case RECORD_TYPE_EVT: return rear ? PacketTimestampQueue::kPreEvtRear : PacketTimestampQueue::kPreEvt;
    case RECORD_TYPE_DSM: return PacketTimestampQueue::kPre;
    default: return rear ? PacketTimestampQueue::kNorRear : PacketTimestampQueue::kNor;
  }
}

// The name is the local capture time plus an optional tag. Second 12:00:00 with tag "EVT_CH1"
// gives "..._120000_EVT_CH1.mp4". snprintf truncates at kPathSize.
void FormatName(time_t seconds, const char* tag, char* name) {
  struct tm local {};
  localtime_r(&seconds, &local);
  if (tag != nullptr && tag[0] != '\0') {
    snprintf(name, RecordStorage::kPathSize, "%04d%02d%02d_%02d%02d%02d_%s.mp4", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, tag);
  } else {
    snprintf(name, RecordStorage::kPathSize, "%04d%02d%02d_%02d%02d%02d.mp4", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }
}

// Regular files of a card folder, sorted by name.
std::vector<std::string> ListFiles(const std::string& hostFolder) {
  std::vector<std::string> names;
  // closedir runs when the pointer leaves scope, on every return path. A folder that cannot be
  // opened gives an empty list.
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(hostFolder.c_str()), closedir);
  if (!folder) return names;
  while (const dirent* entry = readdir(folder.get())) {
    struct stat info;
    const std::string path = hostFolder + "/" + entry->d_name;
    // Each entry is stat'ed so that folders, ".", ".." and anything else that is not a regular
    // file stay out of the list.
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) names.emplace_back(entry->d_name);
  }
  // Name order is time order for the dated recordings. A never-used "00000000_" slot sorts before
  // any dated name, so the front of the list is what GetOverWriteFile takes first.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Each row starts with its folder and slot file size. The zeros and the empty file list are filled
// in by SlotCountLocked and the scans.
RecordDirectory RecordStorage::dirs_[RECORD_TYPE_COUNT] = {
    {"/mnt/sdcard/NOR", kSlotFileSize, 50, 0, 0, 0, {}}, {"/mnt/sdcard/EVT", kSlotFileSize, 25, 0, 0, 0, {}},
    {"/mnt/sdcard/DSM", kSlotFileSize, 20, 0, 0, 0, {}}, {"/mnt/sdcard/SNP", kSlotFileSize, 1, 0, 0, 0, {}},
    {"/mnt/sdcard/FTP", kSlotFileSize, 1, 0, 0, 0, {}},  {"/mnt/sdcard/DRV", kSlotFileSize, 2, 0, 0, 0, {}},
};

// A function-local static mutex, built on first use. It guards `dirs_`, which every instance
// shares, and the Locked helpers expect it held.
std::mutex& RecordStorage::TableMutex() {
  static std::mutex mutex;
  return mutex;
}

RecordStorage::RecordStorage() {
  SetClassname("RecordStorage");
  // With kNoSlot, a recording that has neither a slot index nor a repair block of ours cannot get
  // a block until some slot has been written in this run.
  std::fill(std::begin(mLastSlot), std::end(mLastSlot), kNoSlot);
}

RecordStorage::~RecordStorage() = default;

uint8_t RecordStorage::GetStorageRatio() { return ConfigManager::Instance()->GetCalibConf()->DVR.RecordRatio; }

// A RecordRatio outside the preset table leaves the shares as they were.
void RecordStorage::SetStorageRatio() {
  const uint8_t ratio = GetStorageRatio();
  if (ratio >= kRatioPresets) return;
  std::lock_guard<std::mutex> lock(TableMutex());
  for (int dir = RECORD_TYPE_NOR; dir <= RECORD_TYPE_DSM; ++dir) {
    // The product is divided as integers before it becomes a double, so the shares are whole
    // percents. Preset 0 gives 92*80/100 = 73 for NOR and 92*10/100 = 9 each for EVT and DSM.
    dirs_[dir].share = static_cast<double>(kScalePercent * kPresets[ratio][dir] / 100);
  }
}

int RecordStorage::GetMaxFileCount(uint64_t cardCapacity, __record_type dir) {
  std::lock_guard<std::mutex> lock(TableMutex());
  return SlotCountLocked(cardCapacity, dir);
}

// As a side effect this stores the row's capacity, which SettleFree and the log lines read
// afterwards.
int RecordStorage::SlotCountLocked(uint64_t cardCapacity, __record_type dir) {
  if (dir < 0 || dir >= RECORD_TYPE_COUNT) return 0;
  RecordDirectory& row = dirs_[dir];
  // FTP always gets room for two slot files, matching its two names. Every other directory gets
  // its share percent of the card. A share of 9 on a card of 1000 slot-file sizes gives a capacity
  // of 90 slot files.
  row.capacity = dir == RECORD_TYPE_FTP ? 2ULL * row.fileSize
                                        : static_cast<uint64_t>(row.share * 0.01 * static_cast<double>(cardCapacity));
  // A zero file size gives 0 slots rather than a division by zero.
  return row.fileSize == 0 ? 0 : static_cast<int>(row.capacity / row.fileSize);
}

std::string RecordStorage::SlotFileName(__record_type dir, int index) {
  char name[64];
  switch (dir) {
    case RECORD_TYPE_SNP: snprintf(name, sizeof(name), "SNP_Storage_%06d.dat", index); break;
    // FTP has exactly two slot names: index 0 is "new" and every other index is "re".
    case RECORD_TYPE_FTP: return index == 0 ? "FTP_Storage_new.dat" : "FTP_Storage_re.dat";
    case RECORD_TYPE_DRV: snprintf(name, sizeof(name), "data_%05d.drv", index); break;
    // The all-zero date marks a slot that holds no recording yet. GetFileStartTime gives it 0, and
    // RestoreName hides it.
    default: snprintf(name, sizeof(name), "00000000_%06d.dat", index); break;
  }
  return name;
}

int RecordStorage::CreateFileList() {
  DeviceSdcard& card = *DeviceSdcard::Instance();
  // The card's backup check runs before any folder is created or formatted, and its restore check
  // runs after all slots exist.
  card.Checkbackupfile();
  // 1 means the layout tool formatted the card. In that case every directory gets its missing slot
  // files; otherwise the existing files are only listed.
  const int formatted = CreateDirList();
  for (int dir = RECORD_TYPE_NOR; dir < RECORD_TYPE_COUNT; ++dir) {
    if (!formatted) {
      ScanDirectory(static_cast<__record_type>(dir));
      continue;
    }
    DeviceDebug::Print(DeviceDebug::White, "loop: %d make dir: %s\n", dir, dirs_[dir].path);
    GenDummyFile(static_cast<__record_type>(dir));
    DeviceDebug::Print(DeviceDebug::White, "loop %d gen file end%s\n", dir, "");
  }
  if (formatted) {
    DeviceDebug::Print(DeviceDebug::White, "Format End Sync Wait!!%s\n", "");
    const auto before = Clock::System().SteadyNow();
    // Flushes the newly written slot files before recording may begin. The time it took is logged.
    sync();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::System().SteadyNow() - before);
    DeviceDebug::Print(DeviceDebug::White, "p_time - c_time : %llu ms\n", static_cast<unsigned long long>(took.count()));
    Clock::System().SleepFor(std::chrono::milliseconds(500));
  }
  card.Checkrestorefile();
  return formatted;
}

int RecordStorage::CreateDirList() {
  bool complete = true;
  // One missing folder out of the six is enough to lay out the whole card again.
  for (const RecordDirectory& row : dirs_) complete = complete && IsFolder(HostPath(row.path));
  if (complete) return 0;
  DeviceDebug::Print(DeviceDebug::White, "Create Dir%s\n", "");
  // The card's size while it is still mounted.
  const uint64_t card = CardCapacity();
  DeviceSdcard& sdcard = *DeviceSdcard::Instance();
  sdcard.Unmount();
  // The partition node is used when it exists; otherwise the whole disk is used.
  const char* device = access(HostPath(kCardPartition).c_str(), F_OK) == 0 ? kCardPartition : kCardDisk;
  DeviceDebug::Print(DeviceDebug::White, "make dir %s -m %s %s %d\n", kLayoutTool, device, kVolumeLabel,
                     static_cast<int>(kSlotFileSize));
  int counts[RECORD_TYPE_COUNT];
  for (int dir = RECORD_TYPE_NOR; dir < RECORD_TYPE_COUNT; ++dir) {
    // The counts come from the capacity read before the unmount. GetMaxFileCount also stores each
    // row's capacity.
    counts[dir] = GetMaxFileCount(card, static_cast<__record_type>(dir));
  }
  char command[DeviceRunner::kCommandSize];
  const int length = snprintf(command, sizeof(command), "%s -m -d %s -v %s -s %d -c %d -c %d -c %d -c %d -c %d -c %d",
                              ShellQuote(HostPath(kLayoutTool)).c_str(), ShellQuote(HostPath(device)).c_str(),
                              ShellQuote(kVolumeLabel).c_str(), static_cast<int>(kSlotFileSize), counts[0], counts[1],
                              counts[2], counts[3], counts[4], counts[5]);
  // A command that did not fit the buffer is not run, but the card is still remounted and 1 is
  // returned.
  if (length > 0 && static_cast<size_t>(length) < sizeof(command)) {
    DeviceRunner runner;
    runner.SetTimeout(kLayoutTimeout);
    // A non-zero exit or any output logs the tool's first line, which may be empty.
    if (runner.RunCommand(command) != 0 || runner.GetResultLineCount() > 0) {
      DeviceString line;
      if (runner.GetResultLineCount() > 0) runner.GetResultLine(0, line);
      DeviceDebug::Print(DeviceDebug::White, "%s\n", line.c_str());
    }
  }
  // The card is remounted on the chosen device whether or not the tool succeeded. A failed mount
  // is only logged.
  sdcard.setDevice(device);
  std::string error;
  if (!sdcard.MountVfat(false, &error)) {
    DeviceDebug::Print(DeviceDebug::Red, "mount %s failed: %s\n", device, error.c_str());
  }
  Clock::System().SleepFor(std::chrono::seconds(1));
  return 1;
}

// Truncates or creates the file and reserves one slot's size. Only DRV slots stay visible. The
// result is whether a zeroed repair block was written; a failed reserve is only logged.
bool RecordStorage::CreateSlotFile(const std::string& devicePath, bool visible) {
  UniqueFd fd(open(HostPath(devicePath).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    DeviceDebug::Print(DeviceDebug::Red, "Error opening file: fd: %d (%s) %s\n", fd.get(), strerror(errno),
                       devicePath.c_str());
    return false;
  }
  if (!FileSpace::Reserve(fd.get(), kSlotFileSize)) {
    DeviceDebug::Print(DeviceDebug::Red, "fallocate %s: %s\n", devicePath.c_str(), strerror(errno));
  }
  setHideFile(fd.get(), !visible);
  return ResetFileRepairInfo(fd.get()) == 1;
}

void RecordStorage::GenDummyFile(__record_type dir) {
  if (dir < 0 || dir >= RECORD_TYPE_COUNT) return;
  const uint64_t card = CardCapacity();
  int count;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(TableMutex());
    count = SlotCountLocked(card, dir);
    folder = dirs_[dir].path;
  }
  for (int index = 0; index < count; ++index) {
    const std::string path = folder + "/" + SlotFileName(dir, index);
    // An existing file is left untouched, so a repeated run only fills the gaps.
    if (access(HostPath(path).c_str(), F_OK) == 0) continue;
    CreateSlotFile(path, dir == RECORD_TYPE_DRV);
  }
  ScanDirectory(dir);
}

uint64_t RecordStorage::CardCapacity() { return CardSpace::Of(kMountPoint).totalBytes; }

// A capacity below usage, for example after the shares shrank, gives 0 free rather than wrapping
// the unsigned subtraction.
void RecordStorage::SettleFree(RecordDirectory& row) { row.free = row.capacity > row.used ? row.capacity - row.used : 0; }

bool RecordStorage::Listed(const RecordDirectory& row, const char* name) {
  return std::any_of(row.files.begin(), row.files.end(),
                     [name](const _file_info_type& file) { return std::strcmp(file.name, name) == 0; });
}

// Returns a copy taken under the lock, so callers can walk it without holding TableMutex.
std::vector<_file_info_type> RecordStorage::FileList(__record_type dir) const {
  if (dir < 0 || dir >= RECORD_TYPE_COUNT) return {};
  std::lock_guard<std::mutex> lock(TableMutex());
  return dirs_[dir].files;
}

int RecordStorage::ScanDirectory(__record_type dir) {
  if (dir < 0 || dir >= RECORD_TYPE_COUNT) return 1;
  const uint64_t card = CardCapacity();
  std::lock_guard<std::mutex> lock(TableMutex());
  RecordDirectory& row = dirs_[dir];
  // Refreshes the row's capacity for the current card and RecordRatio before usage is summed.
  SlotCountLocked(card, dir);
  row.used = 0;
  row.files.clear();
  const std::string folder = HostPath(row.path);
  for (const std::string& name : ListFiles(folder)) {
    struct stat info;
    // A file that vanished between the listing and this stat is skipped.
    if (stat((folder + "/" + name).c_str(), &info) != 0) continue;
    _file_info_type entry{};
    CopyText(entry.name, sizeof(entry.name), name.c_str());
    if (IsRecordingDirectory(dir)) {
      // Recordings get their start time from their name, and every file found on disk is taken as
      // finished. Slot files get a start of 0.
      entry.start = static_cast<uint32_t>(GetFileStartTime(entry.name));
      entry.complete = 1;
    }
    entry.size = static_cast<uint32_t>(info.st_size);
    row.used += entry.size;
    row.files.push_back(entry);
  }
  SettleFree(row);
  DeviceDebug::Print(DeviceDebug::White, "%s: capacity: %lldMByte used: %lldMByte free: %lldMByte\n", row.path,
                     static_cast<long long>(row.capacity / kMiB), static_cast<long long>(row.used / kMiB),
                     static_cast<long long>(row.free / kMiB));
  return 1;
}

void RecordStorage::GetFileName(__record_type dir, char* name, const char* tag) {
  std::lock_guard<std::mutex> lock(TableMutex());
  GetFileNameLocked(dir, name, tag);
}

void RecordStorage::GetFileNameLocked(__record_type dir, char* name, const char* tag) {
  // The name is dated by the capture time of the head packet of the naming queue, not by the wall
  // clock. The file's name therefore matches the first second it holds.
  time_t seconds = Neighbours::Get().CodecManagerPacketTimestamp(NamingQueue(dir, tag)).tv_sec;
  FormatName(seconds, tag, name);
  // For an unknown directory the name is formatted but not checked for clashes.
  if (dir < 0 || dir >= RECORD_TYPE_COUNT) return;
  // A clock set back can give the name of a recording still on the card;
  // taking it would replace that recording and list it twice.
  const RecordDirectory& row = dirs_[dir];
  // The name moves forward one second at a time: "_120000" already listed or on the card becomes
  // "_120001", and so on.
  while (Listed(row, name) || access(HostPath(DevicePath(row, name)).c_str(), F_OK) == 0) {
    FormatName(++seconds, tag, name);
  }
}

uint32_t RecordStorage::GetOverWriteFile(__record_type dir, char* path, const char* tag) {
  if (dir < 0 || dir >= RECORD_TYPE_COUNT || path == nullptr) return 0;
  std::lock_guard<std::mutex> lock(TableMutex());
  RecordDirectory& row = dirs_[dir];
  if (row.files.empty()) {
    DeviceDebug::Print(DeviceDebug::Red, "path: %s pre files: %d\n", row.path, 0);
    return 0;
  }
  // The front is the oldest file by name; never-used slots come first. Its space is reused by
  // renaming it to the new recording's name.
  const _file_info_type oldest = row.files.front();
  row.files.erase(row.files.begin());
  const std::string oldPath = DevicePath(row, oldest.name);
  if (access(HostPath(oldPath).c_str(), F_OK) != 0) return 0;
  // -1 when the old file was a recording rather than a slot-named file. The repair block then
  // keeps or continues the slot it already carries.
  const int slot = SlotIndexOf(oldest.name);
  row.used = row.used > oldest.size ? row.used - oldest.size : 0;
  SettleFree(row);

  _file_info_type entry{};
  GetFileNameLocked(dir, entry.name, tag);
  const std::string newPath = DevicePath(row, entry.name);
  // A name too long for the path buffer puts the oldest entry and its size back, so nothing
  // changes.
  if (newPath.size() >= kPathSize) {
    DeviceDebug::Print(DeviceDebug::Red, "path: %s too long%s\n", newPath.c_str(), "");
    row.files.insert(row.files.begin(), oldest);
    row.used += oldest.size;
    SettleFree(row);
    return 0;
  }
  entry.start = static_cast<uint32_t>(GetFileStartTime(entry.name));
  // Only the normal recording is "the file being recorded" to the checks and
  // extractions that ask for it; a clip of another directory does not move it.
  if (dir == RECORD_TYPE_NOR) mCurRecordTime = static_cast<long>(entry.start);
  // The rename happens only after GetFileNameLocked proved the target free; a rename onto an
  // existing name would replace that file.
  if (SetOverWriteFile(oldPath.c_str(), newPath.c_str()) != 0) return 0;
  struct stat info;
  if (stat(HostPath(newPath).c_str(), &info) != 0) return 0;
  entry.size = static_cast<uint32_t>(info.st_size);
  // A failed repair block is only logged. The file is still handed out, but GenRepairFile cannot
  // claim it after a power loss.
  if (SetFileRepairInfoFileInfoLocked(dir, entry, slot) == 0) {
    DeviceDebug::Print(DeviceDebug::Red, "SetFileRepairInfo FileInfoFAIL%s\n", "");
  }
  // The entry stays unfinished until WriteFileDone marks it complete.
  entry.complete = 0;
  row.files.push_back(entry);
  row.used += entry.size;
  SettleFree(row);
  // The caller gets the device path, which it later passes back to WriteFileDone.
  CopyText(path, kPathSize, newPath.c_str());
  return 1;
}

void RecordStorage::WriteFileDone(__record_type dir, const char* name) {
  if (dir < 0 || dir >= RECORD_TYPE_COUNT || name == nullptr) return;
  std::lock_guard<std::mutex> lock(TableMutex());
  RecordDirectory& row = dirs_[dir];
  // The recorder hands the full path it was given; the list keeps names.
  const char* slash = std::strrchr(name, '/');
  const char* base = slash != nullptr ? slash + 1 : name;
  // The search starts at the back because the file just finished was appended last.
  for (auto it = row.files.rbegin(); it != row.files.rend(); ++it) {
    if (std::strcmp(it->name, base) == 0) {
      it->complete = 1;
      return;
    }
  }
  DeviceDebug::Print(DeviceDebug::Red, "path: %s pre files: %d\n", row.path, static_cast<int>(row.files.size()));
}

long RecordStorage::GetCurRecordTime() const { return mCurRecordTime; }

int RecordStorage::RepairSdcard() {
  DeviceDebug::Print(DeviceDebug::White, "Check Repair SD Card%s\n", "");
  for (int dir = RECORD_TYPE_NOR; dir <= RECORD_TYPE_FTP; ++dir) GenRepairFile(static_cast<__record_type>(dir));
  // DRV is repaired only when the ZUNA_LINK setting is on. Every other directory is always
  // repaired.
  if (ConfigManager::Instance()->GetCalibConf()->ZUNA_LINK.enable) GenRepairFile(RECORD_TYPE_DRV);
  DeviceSdcard::Instance()->Checkrestorefile();
  return 1;
}

bool RecordStorage::RestoreName(const std::string& devicePath, const std::string& folder, const char* name) {
  const std::string target = folder + "/" + name;
  // Never over another file: two files claiming one name keep theirs.
  if (access(HostPath(target).c_str(), F_OK) == 0) return false;
  if (SetOverWriteFile(devicePath.c_str(), target.c_str()) != 0) return false;
  UniqueFd fd(open(HostPath(target).c_str(), O_RDWR | O_CLOEXEC));
  // A never-used slot name is hidden again; any other name clears the hidden flag, so a recording
  // named back is visible.
  if (fd.valid()) setHideFile(fd.get(), std::strncmp(name, "00000000", 8) == 0);
  return true;
}

void RecordStorage::GenRepairFile(__record_type dir) {
  if (dir < 0 || dir >= RECORD_TYPE_COUNT) return;
  const uint64_t card = CardCapacity();
  int count;
  std::string folder;
  double share;
  {
    std::lock_guard<std::mutex> lock(TableMutex());
    RecordDirectory& row = dirs_[dir];
    count = SlotCountLocked(card, dir);
    SettleFree(row);
    DeviceDebug::Print(DeviceDebug::White, "GenRepair Type [%d] All %lld used %lld free %lld max %d\n", dir,
                       static_cast<long long>(row.capacity), static_cast<long long>(row.used),
                       static_cast<long long>(row.free), count);
    folder = row.path;
    share = row.share;
  }
  char cid[_file_repair_info::kCidSize];
  GetStorageCID(cid);
  // A card without the full folder layout is reformatted before its files are examined.
  CreateDirList();

  // A block is ours when it names this directory, share and card and a slot
  // this directory has.
  const auto ours = [&](const _file_repair_info& info) {
    // Share is compared exactly. A block written under another RecordRatio therefore no longer
    // matches, and that file is deleted below.
    return folder == info.path && info.share == share && std::strcmp(info.cid, cid) == 0 &&
           info.slot < static_cast<uint32_t>(count);
  };
  std::vector<bool> present(static_cast<size_t>(count), false);
  bool renamed = false;
  for (const std::string& name : ListFiles(HostPath(folder))) {
    const int slot = SlotIndexOf(name.c_str());
    if (slot >= 0) {
      // A slot-named file marks its slot. One beyond the current count is kept but does not count
      // as present.
      if (slot < count) present[static_cast<size_t>(slot)] = true;
      continue;
    }
    // SNP, FTP and DRV hold files of their own: never deleted here.
    if (!IsRecordingDirectory(dir)) continue;
    const std::string path = folder + "/" + name;
    _file_repair_info info;
    const bool valid = GetFileRepairInfo(path.c_str(), &info) == 1 && info.slot < static_cast<uint32_t>(count);
    // Kept when its block is ours and its name already matches the block, or it could be renamed
    // back. When the rename fails because another file holds that name, this file falls through
    // and is deleted.
    if (valid && ours(info) && (name == info.name || RestoreName(path, folder, info.name))) {
      if (name != info.name) {
        DeviceDebug::Print(DeviceDebug::White, "repair: %s named back %s\n", path.c_str(), info.name);
        renamed = true;
      }
      present[info.slot] = true;
      continue;
    }
    // "#1" is a readable block that is not ours or could not be named back; "#2" is a file without
    // a readable block or with a slot beyond the count.
    DeviceDebug::Print(DeviceDebug::Red, valid ? "#1 unlink %s\n" : "#2 unlink %s\n", path.c_str());
    unlink(HostPath(path).c_str());
  }

  for (int index = 0; index < count; ++index) {
    if (present[static_cast<size_t>(index)]) continue;
    const std::string path = folder + "/" + SlotFileName(dir, index);
    // A missing slot file is made again; an existing one is only examined.
    if (access(HostPath(path).c_str(), F_OK) != 0 && CreateSlotFile(path, dir == RECORD_TYPE_DRV)) {
      DeviceDebug::Print(DeviceDebug::White, "repair: slot %s made again%s\n", path.c_str(), "");
    }
    _file_repair_info info;
    // A slot-named file whose block names a recording of this folder and share gets that name
    // back. The card id is not compared here.
    if (GetFileRepairInfo(path.c_str(), &info) == 1 && folder == info.path && info.share == share &&
        SlotFileName(dir, index) != info.name && RestoreName(path, folder, info.name)) {
      DeviceDebug::Print(DeviceDebug::White, "repair: %s named back %s\n", path.c_str(), info.name);
      renamed = true;
    }
  }

  {
    std::lock_guard<std::mutex> lock(TableMutex());
    // The list is cleared because names changed on disk. GetOverWriteFile returns 0 until the next
    // scan refills it.
    dirs_[dir].files.clear();
  }
  // Flushes only when a rename changed a directory entry.
  if (renamed) sync();
}

int RecordStorage::GetSnapshotFile(long time, char* out) {
  // Extraction works on a copy of the NOR list, together with the second the current normal
  // recording began, as recorded by GetOverWriteFile.
  return RecordingExtractor(dirs_[RECORD_TYPE_NOR].path, FileList(RECORD_TYPE_NOR), GetCurRecordTime())
      .Snapshot(time, out);
}

int RecordStorage::GetPlayBackFile(long begin, long end, char* out, int dir) {
  // An empty or reversed span is refused before any directory is examined.
  if (begin >= end) {
    DeviceDebug::Print(DeviceDebug::Red, "period error%s\n", "");
    return 0;
  }
  // Only NOR, EVT and DSM can be played back. Any other directory gives 0.
  if (dir < RECORD_TYPE_NOR || dir > RECORD_TYPE_DSM) return 0;
  const auto type = static_cast<__record_type>(dir);
  return RecordingExtractor(dirs_[type].path, FileList(type), GetCurRecordTime())
      .Span(begin, end, out, RecordingExtractor::kPlayBack);
}

int RecordStorage::GetDSMPlayBackFile(long begin, long end, char* out) {
  return RecordingExtractor(dirs_[RECORD_TYPE_DSM].path, FileList(RECORD_TYPE_DSM), GetCurRecordTime())
      .Span(begin, end, out, RecordingExtractor::kDsmPlayBack);
}

int RecordStorage::GetMP4duration(const char* path) {
  return path == nullptr ? 0 : RecordingExtractor::Mp4Duration(path);
}

int RecordStorage::GetExtractMP4(const char* src, int ss, int es, const char* dst, bool last) {
  if (src == nullptr || dst == nullptr) return 0;
  // Both paths are resolved to the host before the cut. The result is 1 on success and 0
  // otherwise.
  return Mp4SpanCutter::Cut(HostPath(src), ss, es, HostPath(dst), last) ? 1 : 0;
}

time_t RecordStorage::GetFileStartTime(const char* name) {
  // Never-used slot names and a null name start at 0.
  if (name == nullptr || std::strncmp(name, "00000000", 8) == 0) return 0;
  struct tm local {};
  int year = 0;
  int month = 0;
  // Any name not starting with the six date and time fields, such as "SNP_Storage_000001.dat",
  // gives 0. A tag after the seconds is ignored.
  if (sscanf(name, "%04d%02d%02d_%02d%02d%02d", &year, &month, &local.tm_mday, &local.tm_hour, &local.tm_min,
             &local.tm_sec) != 6) {
    return 0;
  }
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  // With -1, mktime decides from the local time zone whether daylight saving applies to that date.
  local.tm_isdst = -1;
  const time_t start = mktime(&local);
  return start < 0 ? 0 : start;
}

int RecordStorage::StrPatternMatch(const char* pattern, const char* text) {
  regex_t expression;
  // The match is extended and case-insensitive. A pattern that fails to compile counts as no
  // match.
  if (regcomp(&expression, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) return 0;
  const int matched = regexec(&expression, text, 0, nullptr, 0) == 0 ? 1 : 0;
  regfree(&expression);
  return matched;
}

int RecordStorage::SlotIndexOf(const char* name) {
  regex_t expression;
  if (regcomp(&expression, kSlotPattern, REG_EXTENDED | REG_ICASE) != 0) return -1;
  regmatch_t match;
  const bool matched = regexec(&expression, name, 1, &match, 0) == 0;
  regfree(&expression);
  if (!matched) return -1;
  // The match ends "_DDDDDD.xxx": the six digits sit 11 characters from its end.
  const char* digits = name + match.rm_eo - 10;
  int index = 0;
  for (int i = 0; i < 6; ++i) index = index * 10 + (digits[i] - '0');
  return index;
}

void RecordStorage::GetStorageCID(char* out) {
  char cid[_file_repair_info::kCidSize] = {};
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(PathRoot::Resolve(kCidPath).c_str(), "rt"), fclose);
  if (!file) {
    // A card whose id cannot be read is named "NONE", so repair blocks written then only match
    // another unreadable card.
    CopyText(out, _file_repair_info::kCidSize, "NONE");
    return;
  }
  // At most kCidSize-1 bytes are read, so the text stays terminated. The trailing newline of the
  // sysfs file is cut off next.
  const size_t read = fread(cid, 1, _file_repair_info::kCidSize - 1, file.get());
  cid[read] = '\0';
  cid[strcspn(cid, "\r\n")] = '\0';
  CopyText(out, _file_repair_info::kCidSize, cid);
}

int RecordStorage::setHideFile(int fd, bool hide) {
  uint32_t attributes = 0;
  // Attributes that cannot be read are taken as 0, so the write below then sets only the hidden
  // bit, or none.
  if (!FatAttributes::Get(fd, &attributes)) attributes = 0;
  attributes = hide ? (attributes | FatAttributes::kHidden) : (attributes & ~FatAttributes::kHidden);
  return FatAttributes::Set(fd, attributes) ? 0 : -1;
}

int RecordStorage::isHideFile(int fd) {
  uint32_t attributes = 0;
  return FatAttributes::Get(fd, &attributes) && (attributes & FatAttributes::kHidden) != 0 ? 1 : 0;
}

int RecordStorage::SetOverWriteFile(const char* oldPath, const char* newPath) {
  const std::string from = HostPath(oldPath);
  // A missing source gives -1 without touching the target.
  if (access(from.c_str(), F_OK) != 0) return -1;
  DeviceDebug::Print(DeviceDebug::White, "old: %s ==> new: %s\n", oldPath, newPath);
  // rename replaces an existing target, which is why callers first check that the new name is
  // free.
  return rename(from.c_str(), HostPath(newPath).c_str()) == 0 ? 0 : -1;
}

int RecordStorage::SetFileRepairInfo(const _file_repair_info& info) {
  std::vector<uint8_t> block(_file_repair_info::kBlockSize);
  info.Encode(block.data());
  // The file written is the one the block itself names, by its folder and name.
  const std::string path = HostPath(std::string(info.path) + "/" + info.name);
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) {
    DeviceDebug::Print(DeviceDebug::Red, "Error opening file: fd: %d (%s) %s\n", fd.get(), strerror(errno),
                       path.c_str());
    return 0;
  }
  // 1 only when the whole block landed at kRepairOffset; a short write gives 0.
  return pwrite(fd.get(), block.data(), block.size(), kRepairOffset) == static_cast<ssize_t>(block.size()) ? 1 : 0;
}

int RecordStorage::GetFileRepairInfo(const char* path, _file_repair_info* info) {
  std::vector<uint8_t> block(_file_repair_info::kBlockSize);
  UniqueFd fd(open(HostPath(path).c_str(), O_RDONLY | O_CLOEXEC));
  ssize_t read = fd.valid() ? pread(fd.get(), block.data(), block.size(), kRepairOffset) : -1;
  // A failed open or read passes 0 bytes, and a short read passes what arrived. Decode decides
  // whether that is a block.
  return _file_repair_info::Decode(block.data(), read < 0 ? 0 : static_cast<size_t>(read), info) ? 1 : 0;
}

int RecordStorage::ResetFileRepairInfo(int fd) {
  const std::vector<uint8_t> zeros(_file_repair_info::kBlockSize, 0);
  return pwrite(fd, zeros.data(), zeros.size(), kRepairOffset) == static_cast<ssize_t>(zeros.size()) ? 1 : 0;
}

int RecordStorage::SetFileRepairInfoFileInfo(__record_type dir, const _file_info_type& entry, int slot) {
  if (dir < 0 || dir >= RECORD_TYPE_COUNT) return 0;
  std::lock_guard<std::mutex> lock(TableMutex());
  return SetFileRepairInfoFileInfoLocked(dir, entry, slot);
}

int RecordStorage::SetFileRepairInfoFileInfoLocked(__record_type dir, const _file_info_type& entry, int slot) {
  const RecordDirectory& row = dirs_[dir];
  _file_repair_info info{};
  const bool valid = GetFileRepairInfo(DevicePath(row, entry.name).c_str(), &info) == 1 &&
                     std::strcmp(info.path, row.path) == 0;
  // An existing block of this folder is kept only for a file that is not slot-named (slot < 0).
  // Its slot and card stay, and the fields below are refreshed.
  if (!(valid && slot < 0)) {
    // No slot given, no block, and no slot written yet in this run: there is no slot to follow.
    if (slot < 0 && mLastSlot[dir] == kNoSlot) {
      DeviceDebug::Print(DeviceDebug::Red, "save repair file info fail%s\n", "");
      return 0;
    }
    info = _file_repair_info{};
    CopyText(info.path, sizeof(info.path), row.path);
    info.share = row.share;
    // A slot file keeps its own index; an old recording without a block of
    // ours follows the slot written last.
    info.slot = slot >= 0 ? static_cast<uint32_t>(slot) : mLastSlot[dir] + 1;
    GetStorageCID(info.cid);
  }
  // Every block written moves the directory's last slot, including one kept from an existing
  // block.
  mLastSlot[dir] = info.slot;
  CopyText(info.name, sizeof(info.name), entry.name);
  info.start = entry.start;
  info.size = entry.size;
  info.complete = entry.complete;
  return SetFileRepairInfo(info);
}
