/*
 * Manages the SD card through its block device: it finds the node and its sector count, reads the
 * filesystem type with libblkid, mounts the card as vfat, and runs the external checker, repair
 * and format tools through DeviceRunner. Mount runs the checks in order: node present, stored
 * error counter for this card's CID, write protection, update files on the card, a
 * check-and-repair loop, the mount itself, a size floor, a read-only remount in replay mode, and a
 * write test. mDevice and mSize are set by Exist through setDevice and must be known before
 * Format, Fsck or the storage layout are used. sRepairAttempted is shared by every instance.
 */
#include "main/kora/device/device_sdcard.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/base/error_line.h"
#include "main/kora/record/record_storage.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/shutdown.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/shell_quote.h"
#include "main/kora/device/storage_layout_record.h"
#include "main/kora/device/sys_update.h"
#include "main/kora/base/text_copy.h"
#include "platform/card_space.h"
#include "platform/path_root.h"

// Set once a repair has been tried or a need-format verdict has been given. Nothing here clears
// it, so later Mount calls in the same process skip the repair and the write test.
std::atomic<bool> DeviceSdcard::sRepairAttempted{false};

namespace {

using std::chrono::milliseconds;

constexpr char kSource[] = "device_sdcard";
// Every mount of the card: vfat, MS_NOSUID | MS_NOATIME, "force_fallocate".
constexpr char kMountOptions[] = "nosuid,noatime,force_fallocate";
constexpr char kReadOnlyMountOptions[] = "ro,nosuid,noatime,force_fallocate";
constexpr char kVehicleProfile[] = "/mnt/sdcard/vehicleprofile.dat";
constexpr char kVehicleProfileBackup[] = "/tmp/vehicleprofile.dat";
constexpr char kFaceIdFolder[] = "/mnt/sdcard/FACEID";
constexpr char kFaceIdBackup[] = "/tmp/FACEID";
constexpr char kDrvPartition[] = "/dev/nandg3";
constexpr char kDrvPartitionOld[] = "/dev/nandf3";
constexpr size_t kDrvHeaderSize = 78;
constexpr char kTestText[] = "sd_test";  // written with its terminating zero
constexpr const char* kTypeNames[] = {"vfat", "exfat", "ext2", "ext3", "ext4", "ntfs"};
// The box's blkid cache (libblkid's default), under the root.
constexpr char kBlkidCache[] = "/run/blkid/blkid.tab";
// The checker and the formatter take minutes on a large card; mount and
// moves take seconds.
constexpr milliseconds kToolTimeout{600000};
constexpr milliseconds kCommandTimeout{30000};
// Characters of /proc/mounts taken per line.
constexpr size_t kMountsLineLength = 255;
// Characters of the CID the settings keep ("sd_cid": 32 bytes, terminated).
constexpr size_t kStoredCidLength = sizeof(CalibSdInfo::sd_cid) - 1;

bool NodeExists(const std::string& hostPath) { return access(hostPath.c_str(), F_OK) == 0; }

bool IsDirectory(const std::string& hostPath) {
  struct stat info;
  return stat(hostPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

long long ElapsedMs(const Clock& clock, Clock::SteadyTime since) {
  return std::chrono::duration_cast<milliseconds>(clock.SteadyNow() - since).count();
}

// A hexadecimal digit's value, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads up to `length` characters of a sysfs file; the count read.
size_t ReadChars(const char* devicePath, char* out, size_t length) {
  // Retries reads that a signal interrupts and stops at end of file or on an error. The result is
  // 0 when the file cannot be opened, and the buffer is not terminated.
  const int fd = open(PathRoot::Resolve(devicePath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  while (total < length) {
    const ssize_t got = read(fd, out + total, length - total);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  close(fd);
  return total;
}

}  // namespace

DeviceSdcard::DeviceSdcard(const Clock& clock) : mClock(clock) { OnCreate(); }

DeviceSdcard::~DeviceSdcard() = default;

int DeviceSdcard::OnCreate() {
  SetClassname("device_sdcard");
  return 0;
}

std::string DeviceSdcard::Resolved(const char* devicePath) const { return PathRoot::Resolve(devicePath); }

// Formats the command into a fixed buffer and refuses an over-long command rather than running it
// cut short. Returns true when the runner reports 0; the output lines are copied even when it does
// not.
bool DeviceSdcard::RunCommand(std::vector<std::string>* lines, milliseconds timeout, const char* format, ...) {
  char command[DeviceRunner::kCommandSize];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(command, sizeof(command), format, args);
  va_end(args);
  if (length < 0 || static_cast<size_t>(length) >= sizeof(command)) {
    KORA_ERROR_LINE(kSource, "command too long, not run");
    return false;
  }
  DeviceRunner runner;
  runner.SetTimeout(timeout);
  const bool ran = runner.RunCommand(command) == 0;
  if (lines != nullptr) {
    lines->clear();
    for (int i = 0; i < runner.GetResultLineCount(); ++i) {
      DeviceString line;
      runner.GetResultLine(i, line);
      lines->push_back(line);
    }
  }
  return ran;
}

bool DeviceSdcard::Exist() {
  // The node is probed only while no device is known. Partitions p4 down to p1 are tried first and
  // the whole disk last, so the highest-numbered partition present wins. Once set, mDevice is kept
  // even if its node vanishes, and the result is then false.
  if (mDevice.IsEmpty()) {
    for (int partition = 4; partition >= 1; --partition) {
      DeviceString path;
      path.Format("%sp%d", kDisk, partition);
      if (NodeExists(Resolved(path.c_str()))) {
        DeviceDebug::Print(DeviceDebug::White, "str[%d] %s \n%s\n", partition, path.c_str(), "");
        setDevice(path.c_str());
        break;
      }
    }
    if (mDevice.IsEmpty() && NodeExists(Resolved(kDisk))) setDevice(kDisk);
  }
  return !mDevice.IsEmpty() && NodeExists(Resolved(mDevice.c_str()));
}

void DeviceSdcard::setDevice(const char* path) {
  mDevice = path != nullptr ? path : "";
  // Only an existing node gets its size read; in every other case mSize keeps its earlier value.
  if (mDevice.IsEmpty() || !NodeExists(Resolved(mDevice.c_str()))) return;
  std::vector<std::string> lines;
  RunCommand(&lines, kCommandTimeout, "cat %s", ShellQuote(Resolved(kSizePath)).c_str());
  if (lines.empty()) return;
  errno = 0;
  char* end = nullptr;
  // strtoull stops at the newline. Text that is not a number leaves end at the start of the line
  // and is rejected below.
  const unsigned long long sectors = std::strtoull(lines[0].c_str(), &end, 10);
  // At most 2^54 sectors: the byte count stays within 64 bits.
  if (errno != 0 || end == lines[0].c_str() || sectors > (1ULL << 54)) {
    KORA_ERROR_LINE(kSource, "unreadable sector count \"%.32s\"", lines[0].c_str());
    return;
  }
  // Example: a size file reading 62333952 sectors gives 62333952 × 512 = 31914983424 bytes.
  mSize = static_cast<uint64_t>(sectors) * 512;
  DeviceDebug::Print(DeviceDebug::White, "SD Size %llu(sector_size %llu)%s\n", static_cast<unsigned long long>(mSize),
                     sectors, "");
}

int DeviceSdcard::getType() {
  if (mDevice.IsEmpty()) {
    KORA_ERROR_LINE(kSource, "device name is null");
    return kOtherFs;
  }
  blkid_cache cache = nullptr;
  // The cache file is resolved under the path root. If it cannot be loaded, the type is reported
  // as kOtherFs.
  if (blkid_get_cache(&cache, Resolved(kBlkidCache).c_str()) < 0) {
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "%s:%s:%d: error: blkid get cache failed\n%s\n", kSource, __func__, __LINE__, "");
    return kOtherFs;
  }
  // libblkid allocates the tag string and it is freed below. The first name in kTypeNames that the
  // string contains gives the result, so the table's order decides which index wins; no match
  // means kOtherFs.
  char* type = blkid_get_tag_value(cache, "TYPE", Resolved(mDevice.c_str()).c_str());
  int result = kOtherFs;
  if (type != nullptr) {
    for (int i = 0; i < kOtherFs; ++i) {
      if (std::strstr(type, kTypeNames[i]) != nullptr) {
        result = i;
        break;
      }
    }
    std::free(type);
  }
  blkid_put_cache(cache);
  return result;
}

void DeviceSdcard::Capacity(long long* freeMib, long long* totalMib, int* blockSize) {
  // Shifting by 20 turns bytes into MiB, rounding down: 31914983424 bytes give 30436.
  const CardSpace::Figures space = CardSpace::Of(kMountPoint);
  if (freeMib != nullptr) *freeMib = static_cast<long long>(space.freeBytes >> 20);
  if (totalMib != nullptr) *totalMib = static_cast<long long>(space.totalBytes >> 20);
  if (blockSize != nullptr) *blockSize = static_cast<int>(space.blockSize);
}

bool DeviceSdcard::MountVfat(bool readOnly, std::string* error) {
  std::vector<std::string> lines;
  // Success needs both a zero exit and no output. On failure, the first output line, or a fixed
  // text when there is none, becomes the error.
  const bool ran = RunCommand(&lines, kCommandTimeout, "mount -t vfat -o %s %s %s",
                              readOnly ? kReadOnlyMountOptions : kMountOptions,
                              ShellQuote(Resolved(mDevice.c_str())).c_str(), ShellQuote(Resolved(kMountPoint)).c_str());
  // mount says nothing when it succeeds.
  if (ran && lines.empty()) return true;
  if (error != nullptr) *error = lines.empty() ? std::string("no answer from mount") : lines[0];
  return false;
}

bool DeviceSdcard::FirmwareCheck() {
  // Each step is timed. A type probe slower than kSlowMs marks the card slow and stops before
  // mounting, and a slow mount marks it too; Mount then gives up with kCardFault. When the mount
  // succeeds, the card stays mounted read-write for the update search.
  const Clock::SteadyTime typeStart = mClock.SteadyNow();
  const int type = getType();
  if (ElapsedMs(mClock, typeStart) > kSlowMs) {
    mSlow = true;
    return false;
  }
  if (type != kVfat) return false;
  const Clock::SteadyTime mountStart = mClock.SteadyNow();
  const bool mounted = MountVfat(false, nullptr);
  if (ElapsedMs(mClock, mountStart) > kSlowMs) mSlow = true;
  if (!mounted) return false;
  SysUpdate update(kMountPoint);
  // The searches run in turn and stop at the first one that finds something.
  return update.FindMCU() || update.FindFirmware() || update.FindZip() || update.FindVehicle();
}

void DeviceSdcard::SetStorageConfig() { WriteStorageConfig(mSize); }

void DeviceSdcard::WriteStorageConfig(uint64_t cardBytes) {
  StorageLayoutRecord record;
  // Each record directory gets its share, in percent, of the card. Share 40 on 32000000000 bytes
  // gives 12800000000 bytes, and with a fileSize of 100000000 that is 128 files. Usage is reset to
  // empty.
  for (int dir = 0; dir < RECORD_TYPE_COUNT; ++dir) {
    RecordDirectory& row = RecordStorage::dirs_[dir];
    row.capacity = static_cast<uint64_t>(row.share * 0.01 * static_cast<double>(cardBytes));
    row.used = 0;
    row.free = row.capacity;
    const int count = row.fileSize == 0 ? 0 : static_cast<int>(row.capacity / row.fileSize);
    DeviceDebug::Print(DeviceDebug::White, "[%d] space %lld free %lld file %d  \n%s\n", dir,
                       static_cast<long long>(row.capacity), static_cast<long long>(row.free), count, "");
    // Only the first kShares directories fit in the layout record; the rest are sized in
    // RecordStorage but not written.
    if (dir < static_cast<int>(StorageLayoutRecord::kShares)) {
      record.share[dir] = static_cast<uint64_t>(row.share);
      record.count[dir] = static_cast<uint32_t>(count);
    }
  }
  record.slotSize = RecordStorage::kSlotFileSize;
  uint8_t bytes[StorageLayoutRecord::kSize];
  record.Encode(bytes);
  const std::string path = PathRoot::Resolve(kStorageConfig);
  // The file is replaced whole. Format later hands it to the formatter when it exists.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  if (!out) KORA_ERROR_LINE(kSource, "cannot write %s", kStorageConfig);
}

bool DeviceSdcard::IsMount(const char* needle) {
  if (needle == nullptr) return false;
  std::ifstream mounts(Resolved("/proc/mounts"));
  std::string line;
  while (std::getline(mounts, line)) {
    // Each line of /proc/mounts is cut to 255 characters before the substring search for the
    // needle.
    if (line.size() > kMountsLineLength) line.resize(kMountsLineLength);
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

int DeviceSdcard::Unmount() {
  int result = 0;
  // A card that is not mounted counts as success (0). After umount, the output rule is the same as
  // for mount, and a sync and a one-second wait follow before the caller goes on.
  if (IsMount(Resolved(kMountPoint).c_str())) {
    std::vector<std::string> lines;
    const bool ran = RunCommand(&lines, kCommandTimeout, "umount %s", ShellQuote(Resolved(kMountPoint)).c_str());
    result = ran && lines.empty() ? 0 : -1;
    DeviceDebug::Print(DeviceDebug::White, "## ummount res: %d\n%s\n", result, "");
    sync();
    mClock.SleepFor(std::chrono::seconds(1));
  }
  DeviceDebug::Print(DeviceDebug::White, "ummount res: %d%s\n", result, "");
  return result;
}

void DeviceSdcard::MoveIfPresent(const char* from, const char* to, bool directory) {
  const std::string source = Resolved(from);
  if (directory ? !IsDirectory(source) : !NodeExists(source)) return;
  RunCommand(nullptr, kCommandTimeout, "mv %s %s", ShellQuote(source).c_str(), ShellQuote(Resolved(to)).c_str());
}

void DeviceSdcard::MoveUserFiles(bool toCard, const char* mountFailure) {
  // Mounts the card only when it is not already mounted, and unmounts at the end only in that
  // case, so a caller's mount is left as it was found.
  const bool wasMounted = IsMount(Resolved(kMountPoint).c_str());
  if (!wasMounted && !MountVfat(false, nullptr)) {
    DeviceDebug::Print(DeviceDebug::White, "%s\n%s\n", mountFailure, "");
    return;
  }
  // With toCard false, the vehicle profile file and the FACEID folder move from the card to /tmp;
  // with true they move back. Each move needs its source to exist, as a file or as a folder.
  MoveIfPresent(toCard ? kVehicleProfileBackup : kVehicleProfile, toCard ? kVehicleProfile : kVehicleProfileBackup,
                false);
  MoveIfPresent(toCard ? kFaceIdBackup : kFaceIdFolder, toCard ? kFaceIdFolder : kFaceIdBackup, true);
  mClock.SleepFor(milliseconds(100));
  if (!wasMounted) Unmount();
}

// Format calls this before wiping the card, so these files are kept off the card during the
// format.
void DeviceSdcard::Checkbackupfile() { MoveUserFiles(false, "Backup File Check Mount Fail "); }

// Format calls this when the formatter fails, putting the saved files back on the card.
void DeviceSdcard::Checkrestorefile() { MoveUserFiles(true, "Checkrestorefile Fail"); }

void DeviceSdcard::ResetDRVHeader() {
  // Uses the nandg3 node, or nandf3 when nandg3 is absent, and zeroes its first kDrvHeaderSize
  // bytes at offset 0. A node that cannot be opened is skipped silently, and a short write is only
  // logged.
  std::string path = Resolved(kDrvPartition);
  if (!NodeExists(path)) path = Resolved(kDrvPartitionOld);
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const uint8_t zeros[kDrvHeaderSize] = {};
  if (pwrite(fd, zeros, sizeof(zeros), 0) != static_cast<ssize_t>(sizeof(zeros))) {
    KORA_ERROR_LINE(kSource, "cannot clear the driving-data index: %s", std::strerror(errno));
  }
  close(fd);
}

bool DeviceSdcard::CheckReadOnly() {
  char csd[kCidLength + 1] = {};
  // At least 29 characters are needed for index 28 to be read; a shorter or missing register
  // counts as writable.
  if (ReadChars(kCsdPath, csd, kCidLength) <= 28) return false;
  // Bits 13 and 12 of the register (permanent and temporary write
  // protection) are the two low bits of the hexadecimal digit at index 28.
  const int digit = HexValue(csd[28]);
  // Example: digit 'a' is 10, and 10 & 3 = 2, so the card is write-protected; digit '8' gives 0,
  // so it is not.
  if (digit < 0 || (digit & 0x3) == 0) return false;
  DeviceDebug::Print(DeviceDebug::White, "Write Protect !! !! !! csd[28] %02x\n", static_cast<unsigned char>(csd[28]));
  return true;
}

bool DeviceSdcard::GetCID(char* out) {
  if (out == nullptr) return false;
  // out must hold kCidLength + 1 characters. The text is terminated after whatever was read, and
  // only a full-length read counts as success.
  const size_t got = ReadChars(kCidPath, out, kCidLength);
  out[got] = '\0';
  return got == kCidLength;
}

bool DeviceSdcard::CheckSDErr() {
  char cid[kCidLength + 1] = {};
  // An unreadable CID counts as no error.
  if (!GetCID(cid)) return false;
  ConfigManager* config = ConfigManager::Instance();
  CalibSdInfo& info = config->GetCalibConf()->SD_INFO;
  // The settings keep the CID as text in a 32-byte field: its first 31
  // characters and the terminator, so a card is known by those.
  if (std::memcmp(info.sd_cid, cid, kStoredCidLength) != 0) {
    // A different card replaces the stored CID, clears its error counter and saves the settings,
    // so a new card starts with no errors.
    CopyText(info.sd_cid, cid);
    info.sd_err = 0;
    config->WriteConfiguration(false);
    DeviceDebug::Print(DeviceDebug::White, "Sd CID Save %s\n", cid);
    return false;
  }
  // The same card is refused once its counter is 3 or more.
  return info.sd_err > 2;
}

int DeviceSdcard::SD_WRTest() {
  DeviceDebug::Print(DeviceDebug::White, "SD Read Wrtie Test%s\n", "");
  // Expects the card to be mounted when it is called.
  const std::string path = Resolved(kMountPoint) + "/test.txt";
  int result = -1;
  do {
    {
      // Writes the 8 bytes of "sd_test" with its terminator, then unmounts and mounts again, so
      // the read-back goes through a fresh mount.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(kTestText, sizeof(kTestText));
      out.flush();
      if (!out) break;
    }
    Unmount();
    if (!MountVfat(false, nullptr)) break;
    char back[256] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(back, sizeof(back) - 1);
    // The read must return exactly those 8 bytes; a file that is longer, shorter or different
    // fails.
    if (static_cast<size_t>(in.gcount()) != sizeof(kTestText) || std::memcmp(back, kTestText, sizeof(kTestText)) != 0) {
      KORA_ERROR_LINE(kSource, "[SD]Read Test Fail %s", path.c_str());
      break;
    }
    result = 0;
  } while (false);
  // The test file is removed and the data synced on every path, failures included.
  unlink(path.c_str());
  sync();
  return result;
}

bool DeviceSdcard::GetSDdetected() {
  std::ifstream file(Resolved(kInsertPath));
  std::string line;
  if (!file || !std::getline(file, line) || line.empty()) return false;
  // The card counts as detected when the first line of the insert file ends in '1'.
  return line.back() == '1';
}

int DeviceSdcard::Format(bool mount) {
  // Returns -2 when there is no card; -1 when the node is not readable and writable, the command
  // does not fit, or the formatter reports failure; and 0 otherwise.
  if (!Exist()) {
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "%s:%s:%d: error: No SD Card\n%s\n", kSource, __func__, __LINE__, "");
    return -2;
  }
  // With mount set, the ratios are refreshed first, so SetStorageConfig writes the layout from
  // current values. The user files are then moved off the card before it is wiped.
  if (mount) RecordStorage::SetStorageRatio();
  const std::string device = Resolved(mDevice.c_str());
  if (access(device.c_str(), R_OK | W_OK) != 0) return -1;
  SetStorageConfig();
  Checkbackupfile();

  // The layout is passed with -M only when its file exists.
  const bool withLayout = NodeExists(Resolved(kStorageConfig));
  char command[DeviceRunner::kCommandSize];
  const int length =
      withLayout ? std::snprintf(command, sizeof(command), "%s -v -n %s -F 32 -s 128 -M %s %s",
                                 ShellQuote(Resolved(kFormatter)).c_str(), ShellQuote(kVolumeLabel).c_str(),
                                 ShellQuote(Resolved(kStorageConfig)).c_str(), ShellQuote(device).c_str())
                 : std::snprintf(command, sizeof(command), "%s -v -n %s -F 32 -s 128 %s",
                                 ShellQuote(Resolved(kFormatter)).c_str(), ShellQuote(kVolumeLabel).c_str(),
                                 ShellQuote(device).c_str());
  if (length < 0 || static_cast<size_t>(length) >= sizeof(command)) return -1;

  DeviceDebug::Print(DeviceDebug::White, "Wait... usleep 500 ms%s\n", "");
  mClock.SleepFor(milliseconds(500));
  Unmount();
  ResetDRVHeader();
  DeviceDebug::Print(DeviceDebug::White, "%s\n%s\n", command, "");
  std::vector<std::string> lines;
  RunCommand(&lines, kToolTimeout, "%s", command);
  // The formatter is judged by its output. No output at all, or a first line containing "failed",
  // restores the saved files and fails.
  if (lines.empty() || lines[0].find("failed") != std::string::npos) {
    Checkrestorefile();
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "%s:%s:%d: error: zkdosfs failed!!!!!!!!!!!!!!!!!!!!\n%s\n", kSource, __func__, __LINE__, "");
    return -1;
  }
  sync();
  mClock.SleepFor(std::chrono::seconds(1));
  // The card is mounted again only when the caller asked for it and only when the card now reads
  // as vfat.
  if (mount && getType() == kVfat) MountVfat(false, nullptr);
  return 0;
}

int DeviceSdcard::Fsck() {
  const std::string device = Resolved(mDevice.c_str());
  const std::string report = Resolved(kCheckerReport);
  bool repaired = false;
  // At most two passes: a check, then, when the report allows it, one repair run and a second
  // check. The second verdict is final.
  for (;;) {
    // A report left by an earlier check must not stand for this one.
    unlink(report.c_str());
    DeviceString command;
    command.Format("%s -d %s", ShellQuote(Resolved(kChecker)).c_str(), ShellQuote(device).c_str());
    DeviceDebug::Print(DeviceDebug::White, "cmd %s \n%s\n", command.c_str(), "");
    std::vector<std::string> lines;
    RunCommand(&lines, kToolTimeout, "%s", command.c_str());

    uint8_t bytes[StorageLayoutRecord::kSize] = {};
    std::ifstream in(report, std::ios::binary);
    // With no report, or a report shorter than the record, the result is 1, which Mount reads as a
    // need to format unless update files were found.
    if (!in.is_open()) {
      DeviceDebug::Print(DeviceDebug::White, "ifs.is_open() riduze.rpt Open Fail\n%s\n", "");
      return 1;
    }
    in.read(reinterpret_cast<char*>(bytes), sizeof(bytes));
    StorageLayoutRecord record;
    if (!record.Decode(bytes, static_cast<size_t>(in.gcount()))) {
      KORA_ERROR_LINE(kSource, "short checker report (%d bytes)", static_cast<int>(in.gcount()));
      return 1;
    }
    char id[StorageLayoutRecord::kIdSize + 1];
    CopyField(id, sizeof(id), record.id, sizeof(record.id));
    const double cardShare[3] = {static_cast<double>(record.share[0]), static_cast<double>(record.share[1]),
                                 static_cast<double>(record.share[2])};
    DeviceDebug::Print(DeviceDebug::White, "sid : %s%s\n", id, "");
    DeviceDebug::Print(DeviceDebug::White, "mod : %d%s\n", static_cast<int>(record.state), "");
    DeviceDebug::Print(DeviceDebug::White, "nor ratio  : %g%s\n", cardShare[0], "");
    DeviceDebug::Print(DeviceDebug::White, "evt ratio  : %g%s\n", cardShare[1], "");
    DeviceDebug::Print(DeviceDebug::White, "dsm ratio  : %g%s\n", cardShare[2], "");
    DeviceDebug::Print(DeviceDebug::White, "nor file count  : %d%s\n", static_cast<int>(record.count[0]), "");
    DeviceDebug::Print(DeviceDebug::White, "evt file count  : %d%s\n", static_cast<int>(record.count[1]), "");
    DeviceDebug::Print(DeviceDebug::White, "dsm file count  : %d%s\n", static_cast<int>(record.count[2]), "");
    DeviceDebug::Print(DeviceDebug::White, "dsm file size : %d%s\n", static_cast<int>(record.slotSize), "");

    // A report with the checker's id and state 0 passes only when its three stored shares equal
    // the configured ones truncated to whole numbers (40.7 configured matches 40 stored) and its
    // slot size matches.
    if (record.HasCheckerId() && record.state == 0) {
      static const char* const kNames[3] = {"nor", "evt", "dsm"};
      bool equal = true;
      for (int dir = 0; dir < 3; ++dir) {
        const double configured = RecordStorage::dirs_[dir].share;
        if (record.share[dir] == static_cast<uint64_t>(configured)) continue;
        equal = false;
        DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                           "%s:%s:%d: error: %s : %g -> %g%s\n", kSource, __func__, __LINE__, kNames[dir],
                           cardShare[dir], configured, "");
      }
      if (!equal) return 1;
      return record.slotSize == RecordStorage::kSlotFileSize ? 0 : 1;
    }

    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "%s:%s:%d: error: fsck failed. sysid : %s mod : %d\n%s%s\n", kSource, __func__, __LINE__, id,
                       static_cast<int>(record.state), lines.empty() ? "" : lines[0].c_str(), "");
    // A report without the id but with state 0 is not repaired, and neither is a failure after the
    // repair pass.
    if ((!record.HasCheckerId() && record.state == 0) || repaired) return 1;

    // The repair gets each directory's maximum file count for this card size, computed from mSize.
    int counts[RECORD_TYPE_COUNT];
    for (int dir = 0; dir < RECORD_TYPE_COUNT; ++dir) {
      counts[dir] = RecordStorage::GetMaxFileCount(mSize, static_cast<__record_type>(dir));
      DeviceDebug::Print(DeviceDebug::White, "file_cnt[dirs_idx] %d \n%s\n", counts[dir], "");
    }
    RunCommand(nullptr, kToolTimeout, "%s -r -d %s -v %s -s %d -c %d -c %d -c %d -c %d -c %d -c %d",
               ShellQuote(Resolved(kChecker)).c_str(), ShellQuote(device).c_str(), ShellQuote(kVolumeLabel).c_str(),
               static_cast<int>(RecordStorage::kSlotFileSize), counts[0], counts[1], counts[2], counts[3], counts[4],
               counts[5]);
    repaired = true;
  }
}

int DeviceSdcard::Mount() {
  // Returns kCardFault when the insert line shows a card but no node exists, and kNoCard when
  // neither shows one.
  if (!Exist()) {
    if (GetSDdetected()) {
      DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                         "%s:%s:%d: error: SD Detected but MMC node not exist\n%s\n", kSource, __func__, __LINE__, "");
      return kCardFault;
    }
    KORA_ERROR_LINE(kSource, "No SD Card");
    return kNoCard;
  }
  // Cards whose stored error counter is too high, and write-protected cards, are refused before
  // the card is mounted or checked.
  if (CheckSDErr()) {
    DeviceDebug::Print(DeviceDebug::White, "Need Change SD Card%s\n", "");
    return kCardFault;
  }
  if (CheckReadOnly()) {
    DeviceDebug::Print(DeviceDebug::White, "SDCARD_READ_ONLY - SD Error %s\n", "");
    return kReadOnly;
  }
  const bool hasUpdate = FirmwareCheck();
  if (mSlow) return kCardFault;
  // The update search may leave the card mounted, so it is unmounted before the checker runs.
  Unmount();
  RecordStorage::SetStorageRatio();

  int checked = 0;
  for (;;) {
    checked = Fsck();
    // A failed check means a format unless update files were found; in that case the result is
    // passed over and the loop goes on to the type test.
    if (checked == 1 && !hasUpdate) {
      DeviceDebug::Print(DeviceDebug::White, "fsck res : NEED FORMAT%s\n", "");
      sRepairAttempted.store(true);
      mNeedFormat = true;
      return kNeedFormat;
    }
    // A card that is not vfat gets one info repair (-i) per process and is then checked again. If
    // sRepairAttempted is already set, for instance by an earlier Mount, it needs a format
    // instead.
    if (getType() == kVfat) break;
    if (sRepairAttempted.load()) {
      KORA_ERROR_LINE(kSource, "unknown filesystem type: need-format");
      return kNeedFormat;
    }
    KORA_ERROR_LINE(kSource, "unknown filesystem type: Repair fsck");
    sRepairAttempted.store(true);
    DeviceString command;
    command.Format("%s -i -d %s ", ShellQuote(Resolved(kChecker)).c_str(),
                   ShellQuote(Resolved(mDevice.c_str())).c_str());
    DeviceDebug::Print(DeviceDebug::White, "FS Info Repair %s%s\n", command.c_str(), "");
    RunCommand(nullptr, kToolTimeout, "%s", command.c_str());
    mClock.SleepFor(milliseconds(500));
  }

  // A shut-down may be past its unmount step: the card stays unmounted.
  if (ShutdownStarted()) {
    DeviceDebug::Print(DeviceDebug::White, "shut-down under way: the card is not mounted%s\n", "");
    return kCardFault;
  }
  std::string error;
  if (!MountVfat(false, &error)) {
    KORA_ERROR_LINE(kSource, "mount failure: %s", error.c_str());
    if (error.find("busy") != std::string::npos) return kBusy;
    // Not mounted: nothing may be written to the mount point.
    KORA_ERROR_LINE(kSource, "sdcard mount failed");
    return kCardFault;
  }
  long long totalMib = 0;
  Capacity(nullptr, &totalMib, nullptr);
  // A mounted card smaller than kMinimumMib is unmounted and reported as a partition error.
  if (totalMib < kMinimumMib) {
    KORA_ERROR_LINE(kSource, "sdcard parterr");
    Unmount();
    return kPartitionError;
  }
  const SharedData* board = SharedManager::Board();
  // In replay mode the card is remounted read-only and no write test is made.
  if (board != nullptr && board->GetServiceOperationMode() == SERVICE_STATE_REPLAY) {
    Unmount();
    sync();
    MountVfat(true, nullptr);
    return kMounted;
  }
  // The write test is skipped after a failed check that was let through, after any repair attempt
  // in this process, or when update files are present.
  if (checked == 1 || sRepairAttempted.load() || hasUpdate) return kMounted;

  mClock.SleepFor(milliseconds(500));
  // The records are repaired only when the checker left a report. Half-second waits come before
  // and after this step.
  if (NodeExists(Resolved(kCheckerReport))) RecordStorage::Instance()->RepairSdcard();
  mClock.SleepFor(milliseconds(500));
  if (SD_WRTest() != 0) {
    KORA_ERROR_LINE(kSource, "sdcard mount failed");
    Unmount();
    return kCardFault;
  }
  return kMounted;
}
