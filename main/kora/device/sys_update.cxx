/*
 * Finds and installs updates from /tmp or the SD card. CheckUpdateFile unpacks an update.zip into
 * /tmp, then scans the search path for a package newer than the running version, a
 * micro-controller image, partition images and a vehicle profile, and sets one bit of mFound for
 * each. UpdateProcess, which a process-wide mutex keeps to one run at a time, installs what those
 * bits name, so CheckUpdateFile has to come first. A package is bound to a loop device and mounted
 * read-only, the NAND side that is not running is mounted, the tree is copied across and the boot
 * side is switched. That boot side is read from the boot record at construction. Images go through
 * fwupdate, and the micro-controller update is requested through Neighbours and then polled on the
 * shared state board.
 */
#include "main/kora/device/sys_update.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/loop.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/calib_conf.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/device/update_image_type.h"
#include "main/kora/neighbours.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/node_fd.h"
#include "main/kora/system/shell_quote.h"
#include "main/kora/system/status_command.h"
#include "main/kora/version.h"
#include "platform/path_root.h"

// Namespace-scope definitions of the static constexpr duration members, so that they have storage
// wherever they are odr-used.
constexpr std::chrono::milliseconds SysUpdate::kMcuPollInterval;
constexpr std::chrono::milliseconds SysUpdate::kLinkSettle;
constexpr std::chrono::seconds SysUpdate::kZipRemoveDelay;
constexpr std::chrono::minutes SysUpdate::kUnzipTimeout;
constexpr std::chrono::minutes SysUpdate::kFwupdateTimeout;
constexpr std::chrono::minutes SysUpdate::kMoveTimeout;

namespace {

namespace fs = std::filesystem;

constexpr char kSource[] = "sys_update";
constexpr char kTmpPath[] = "/tmp";
constexpr char kCardPath[] = "/mnt/sdcard";
constexpr char kZipName[] = "update.zip";
constexpr char kMcuName[] = "kora22.sparse";
constexpr char kVehicleName[] = "vehicleprofile.dat";
constexpr char kImagePattern[] = "*.img";
// The three groups capture the version numbers: kora22_1.2.10.pkg gives 1, 2 and 10.
constexpr char kPackageExpression[] = "^kora22_([[:digit:]]+).([[:digit:]]+).([[:digit:]]+).pkg$";
// Each version number of a package name: at most three digits, as the
// running version's number is written ("%03d%03d%03d").
constexpr size_t kMaxVersionDigits = 3;
// No directory entry has a longer name.
constexpr size_t kMaxEntryName = 255;

// The first bytes of the boot record name the running side. All 30 bytes have to be read before
// the side counts as known.
constexpr char kBootRecord[] = "/dev/mtd0";
constexpr size_t kBootRecordLength = 30;
constexpr char kLoopDevice[] = "/dev/loop0";
// The package image is mounted read-only on /opt and the side that is not running on /slave. The
// two NAND devices are the master and the slave partitions.
constexpr char kPackageMount[] = "/opt";
constexpr char kSideMount[] = "/slave";
constexpr char kMasterSide[] = "/dev/nandd";
constexpr char kSlaveSide[] = "/dev/nande";

// The micro-controller's update status on the shared state board.
constexpr int kMcuStarted = 1;
// 3 and 4 are the end states UpdateMicom waits for. Any other value keeps it polling.
constexpr int kMcuFailed = 3;
constexpr int kMcuDone = 4;

// Any side other than the master is logged as SLAVE, the unknown side included.
const char* SideName(uint32_t side) { return side == SysUpdate::kSideMaster ? "MASTER" : "SLAVE"; }

// One update at a time in the process: the service thread, the web command
// server, the interlock handlers and the fleet receivers each run one on
// their own thread.
std::mutex& UpdateMutex() {
  // A function-local static, built once on the first call even when threads reach it together, and
  // shared by every SysUpdate.
  static std::mutex mutex;
  return mutex;
}

// compare with position 0 never throws, and a text shorter than the prefix compares unequal.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The names of a directory's entries, sorted; empty when it cannot be read.
std::vector<std::string> SortedEntries(const std::string& hostFolder) {
  std::vector<std::string> names;
  std::error_code error;
  // Stops at the first error, so a listing that breaks partway returns the names read so far. Only
  // bare names are kept, and sorting gives the scans a fixed order.
  for (fs::directory_iterator it(hostFolder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads up to `length` bytes; the count read.
size_t ReadUpTo(int fd, uint8_t* data, size_t length) {
  size_t total = 0;
  // read may return fewer bytes than asked, so it loops. EINTR retries, and any other error or end
  // of file stops with the count reached so far.
  while (total < length) {
    const ssize_t got = read(fd, data + total, length - total);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  return total;
}

// Runs a command for its exit status, logging it when it failed.
StatusCommand::Result RunLogged(const std::string& command, std::chrono::milliseconds timeout) {
  // The result comes back unchanged. The log shows the command, its exit status and its last
  // output line.
  StatusCommand::Result result = StatusCommand::Run(command, timeout);
  if (!result.ok()) {
    DeviceDebug::Print(DeviceDebug::White, "%s: exit %d%s%s%s\n", command.c_str(), result.status,
                       result.lines.empty() ? "" : ": ", result.lines.empty() ? "" : result.lines.back().c_str(), "");
  }
  return result;
}

}  // namespace

SysUpdate::SysUpdate() : SysUpdate(std::string(kTmpPath)) {}

SysUpdate::SysUpdate(const char* path) : SysUpdate(std::string(path != nullptr ? path : kTmpPath)) {}

SysUpdate::SysUpdate(std::string path) : SysUpdate(std::move(path), Clock::System()) {}

// Every other constructor ends here. An empty path falls back to /tmp, and OnCreate reads the
// version and the boot side.
SysUpdate::SysUpdate(std::string path, const Clock& clock) : mPath(std::move(path)), mClock(clock) {
  if (mPath.empty()) mPath = kTmpPath;
  OnCreate();
}

SysUpdate::~SysUpdate() = default;

int SysUpdate::OnCreate() {
  SetClassname(kSource);
  // Parses a version such as "2.10.3" into three ints, which Find packs as 2010003.
  if (std::sscanf(KORA_VERSION, "%d.%d.%d", &mVersion[0], &mVersion[1], &mVersion[2]) != 3) {
    KORA_ERROR_LINE(kSource, "unreadable program version %s", KORA_VERSION);
  }
  mSide = kSideUnknown;
  // Any failure here, or a record that names neither side, leaves kSideUnknown, and that later
  // blocks both the package search and the package install.
  UniqueFd fd(open(PathRoot::Resolve(kBootRecord).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    DeviceDebug::Print(DeviceDebug::White, "could not open mtd device: %s%s\n", kBootRecord, "");
  } else {
    uint8_t record[kBootRecordLength] = {};
    // A short read counts as failure, so only a full 30-byte record is compared.
    if (ReadUpTo(fd.get(), record, sizeof(record)) != sizeof(record)) {
      DeviceDebug::Print(DeviceDebug::White, "mtd_read() error%s\n", "");
    } else if (std::memcmp(record, "MASTER", 6) == 0) {
      mSide = kSideMaster;
    } else if (std::memcmp(record, "SLAVE", 5) == 0) {
      mSide = kSideSlave;
    }
  }
  DeviceDebug::Print(DeviceDebug::White, "boot: %s%s\n", SideName(mSide), "");
  return 0;
}

void SysUpdate::SetPath(std::string path) {
  // An empty path is ignored, so mPath never becomes empty.
  if (!path.empty()) mPath = std::move(path);
}

// The path is logical. Every caller passes it through PathRoot::Resolve before touching the file
// system, and mPackage is kept in this form too.
std::string SysUpdate::InSearchPath(const std::string& name) const { return mPath + "/" + name; }

bool SysUpdate::Exists(const std::string& name) const {
  return access(PathRoot::Resolve(InSearchPath(name)).c_str(), F_OK) == 0;
}

bool SysUpdate::FindZip() { return Exists(kZipName); }

bool SysUpdate::FindMCU() { return Exists(kMcuName); }

// When the zip came from the card, the later scans look in /tmp, where it was unpacked. A failed
// unzip returns false before any scan. Bits are only ORed into mFound, so bits from an earlier
// call stay set.
bool SysUpdate::CheckUpdateFile(bool sd) {
  mPath = sd ? kCardPath : kTmpPath;
  if (FindZip()) {
    DeviceDebug::Print(DeviceDebug::White, "Find Zip File Start unzip & delete File\n%s\n", "");
    const std::string zip = InSearchPath(kZipName);
    const bool unpacked = Unzip(zip);
    // The archive is removed after the delay whether or not unpacking succeeded.
    mClock.SleepFor(kZipRemoveDelay);
    RunLogged("rm -r " + ShellQuote(PathRoot::Resolve(zip)), DeviceRunner::kDefaultTimeout);
    if (sd) mPath = kTmpPath;
    if (!unpacked) return false;
  }
  if (FindFirmware()) mFound |= kFoundPackage;
  if (FindMCU()) mFound |= kFoundMcu;
  if (FindIMG()) mFound |= kFoundImages;
  if (FindVehicle()) mFound |= kFoundVehicle;
  // True when any bit is set, bits left by earlier calls included.
  return mFound != 0;
}

bool SysUpdate::Unzip(const std::string& zip) {
  // -o overwrites existing files without asking, and the archive always unpacks into /tmp,
  // wherever it was found.
  const StatusCommand::Result result =
      RunLogged("unzip -o -d " + ShellQuote(PathRoot::Resolve(kTmpPath) + "/") + " " + ShellQuote(PathRoot::Resolve(zip)),
                kUnzipTimeout);
  if (result.ok()) return true;
  KORA_ERROR_LINE(kSource, "unzip of %s failed (exit %d): nothing of it is offered", zip.c_str(), result.status);
  // Removes what a scan would pick up from this archive, so a partial unpack offers nothing.
  RemoveUnpacked(zip);
  return false;
}

void SysUpdate::RemoveUnpacked(const std::string& zip) {
  // Only the archive's top-level names (the scans look no deeper), so
  // entries in folders do not crowd them out of the listing.
  const StatusCommand::Result listing =
      StatusCommand::Run("unzip -Z1 " + ShellQuote(PathRoot::Resolve(zip)) + " | grep -v '[/]'");
  // Only names a scan would offer are unlinked: the micro-controller image, the vehicle profile,
  // *.img names and valid package names. Other files from the zip stay in /tmp.
  for (const std::string& name : listing.lines) {
    if (name.empty() || name.find('/') != std::string::npos) continue;
    const bool offered = name == kMcuName || name == kVehicleName ||
                         fnmatch(kImagePattern, name.c_str(), FNM_PERIOD) == 0 ||
                         ParsePackageName(name).kind == PackageName::kPackage;
    if (!offered) continue;
    const std::string left = PathRoot::Resolve(std::string(kTmpPath) + "/" + name);
    if (unlink(left.c_str()) == 0) DeviceDebug::Print(DeviceDebug::White, "removed %s/%s%s\n", kTmpPath, name.c_str(), "");
  }
}

SysUpdate::PackageName SysUpdate::ParsePackageName(const std::string& name) {
  // Compiled once, on the first call, with POSIX extended syntax.
  static const boost::regex expression(kPackageExpression, boost::regex::extended);
  PackageName result;
  // A name longer than any directory entry is not a package, and the matcher is never run on it.
  if (name.size() > kMaxEntryName) return result;
  boost::smatch match;
  try {
    if (!boost::regex_match(name, match, expression)) return result;
  } catch (const std::runtime_error&) {
    // The expression's unescaped dots let a long run of digits take more
    // steps than the matcher allows: such a name is no package.
    return result;
  }
  // Each group has at most three digits, so the number packs as major×1000000 + minor×1000 +
  // patch: kora22_1.2.10.pkg gives 1002010, which compares directly with Find's reference. A group
  // of four digits returns kNumberTooLong, and Find reports it.
  int number = 0;
  for (size_t group = 1; group <= 3; ++group) {
    const std::string digits = match[static_cast<int>(group)].str();
    if (digits.size() > kMaxVersionDigits) {
      result.kind = PackageName::kNumberTooLong;
      return result;
    }
    // Base 10 whatever the leading zeros: "08" is eight.
    number = number * 1000 + std::stoi(digits, nullptr, 10);
  }
  result.kind = PackageName::kPackage;
  result.number = number;
  return result;
}

int SysUpdate::Find() {
  // The same packing as ParsePackageName: version 2.10.3 gives 2010003.
  const int reference = (mVersion[0] * 1000 + mVersion[1]) * 1000 + mVersion[2];
  // In /tmp (unpacked from a zip) the running version itself is taken.
  const bool equalTaken = mPath == kTmpPath;
  // Entries are sorted by name, not by number, so the best so far is tracked. Starting from the
  // reference means only a newer package is chosen, or in /tmp also the same version. With equal
  // numbers in /tmp the later name wins, because equal is accepted.
  int best = reference;
  bool found = false;
  for (const std::string& name : SortedEntries(PathRoot::Resolve(mPath))) {
    const PackageName candidate = ParsePackageName(name);
    if (candidate.kind == PackageName::kNumberTooLong) {
      KORA_ERROR_LINE(kSource, "package %s: a version number of more than %d digits, skipped", name.c_str(),
                      static_cast<int>(kMaxVersionDigits));
      continue;
    }
    if (candidate.kind != PackageName::kPackage) continue;
    if (equalTaken ? candidate.number < best : candidate.number <= best) continue;
    mPackage = InSearchPath(name);
    best = candidate.number;
    found = true;
    DeviceDebug::Print(DeviceDebug::White, "find new firmware %s%s\n", mPackage.c_str(), "");
  }
  if (!found) {
    DeviceDebug::Print(DeviceDebug::White, "not exist update file%s\n", "");
    // -1 when no package beat the reference.
    return -1;
  }
  return best;
}

// The install writes the side that is not running, so the search needs a known boot side.
bool SysUpdate::FindFirmware() {
  if (mSide == kSideUnknown) {
    // Either side might be the running one: none is written.
    KORA_ERROR_LINE(kSource, "boot side unknown: no package is offered");
    return false;
  }
  if (Find() < 0) return false;
  DeviceDebug::Print(DeviceDebug::White, "update file: %s%s\n", mPackage.c_str(), "");
  return true;
}

bool SysUpdate::FindIMG() {
  // Each *.img entry with a known header type and a version different from the installed one is
  // appended to mImages in name order, and UpdateIMG writes them in that order. FNM_PERIOD keeps *
  // from matching a leading dot, so hidden names are skipped.
  bool appended = false;
  int index = 0;
  for (const std::string& name : SortedEntries(PathRoot::Resolve(mPath))) {
    if (fnmatch(kImagePattern, name.c_str(), FNM_PERIOD) != 0) continue;
    const std::string path = InSearchPath(name);
    DeviceDebug::Print(DeviceDebug::White, "Check %d FileList %s%s\n", index++, path.c_str(), "");
    // kImagePathSize counts the terminator, so only a path that fits image.path reaches CopyText.
    // A longer path is skipped rather than cut.
    if (path.size() >= kImagePathSize) {
      KORA_ERROR_LINE(kSource, "image path of more than %d characters, skipped: %s", static_cast<int>(kImagePathSize - 1),
                      path.c_str());
      continue;
    }
    const int type = CheckImgVersion(path.c_str());
    // CheckImgVersion returns -1 for an unreadable, unknown or already-installed image, and only
    // positive types are kept.
    if (type <= 0) continue;
    Image image{};
    image.type = type;
    CopyText(image.path, path.c_str());
    mImages.push_back(image);
    appended = true;
  }
  return appended;
}

bool SysUpdate::FindVehicle() {
  const std::string path = InSearchPath(kVehicleName);
  DeviceDebug::Print(DeviceDebug::White, "vehicle path File path %s\n%s\n", path.c_str(), "");
  // The profile is not offered once every configured bit is set in the calibration magic.
  // Otherwise it is offered when the file exists.
  const int32_t configured = calib_conf::kConfiguredBits;
  if ((ConfigManager::Instance()->GetCalibMagic() & configured) == configured) return false;
  return Exists(kVehicleName);
}

// Looks in /tmp only and leaves mPath there, so a later ImportVehicle reads the same file.
bool SysUpdate::TFindVehicle() {
  mPath = kTmpPath;
  if (!Exists(kVehicleName)) return false;
  mFound |= kFoundVehicle;
  return true;
}

int SysUpdate::getImgType(const char* name) { return UpdateImageType::TypeOfName(name); }

int SysUpdate::CheckImgVersion(const char* path) {
  if (path == nullptr) return -1;
  // Non-blocking: a FIFO named like an image must not hold the update up.
  UniqueFd fd(open(PathRoot::Resolve(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    DeviceDebug::Print(DeviceDebug::White, "Read Img Fail %s \n%s\n", path, "");
    return -1;
  }
  uint8_t header[UpdateImageType::kHeaderSize] = {};
  const size_t got = ReadUpTo(fd.get(), header, sizeof(header));
  // A short header is logged but still parsed, with the count of bytes actually read.
  if (got < sizeof(header)) {
    DeviceDebug::Print(DeviceDebug::White, "ImgFile Read Error %s %d%s\n", path, static_cast<int>(got), "");
  }
  const UpdateImageType::HeaderName image = UpdateImageType::ParseHeader(header, got);
  const UpdateImageType* row = UpdateImageType::Of(image.type);
  // An image is taken only for a known type and a parsed header of at least three parts.
  if (row == nullptr || image.parts < 3) return -1;
  // kAlways rows skip the version check and are written every time.
  if (row->source == UpdateImageType::kAlways) return row->type;
  const std::string installed = row->Installed();
  DeviceDebug::Print(DeviceDebug::White, " img_ver %s / %s %s%s\n", image.version.c_str(), row->label,
                     installed.empty() ? "(unreadable)" : installed.c_str(), "");
  // An unreadable installed version does not block the write. Only a matching version rejects the
  // image.
  if (!installed.empty() && row->Same(installed, image.version)) {
    DeviceDebug::Print(DeviceDebug::White, "same %s version%s\n", row->same, "");
    return -1;
  }
  return row->type;
}

bool SysUpdate::IsCanPath() const {
  // MicomRenew on the shared board selects the CAN path. Without a board the serial path is
  // assumed.
  const SharedData* board = SharedManager::Board();
  return board != nullptr && board->MicomRenew.load();
}

bool SysUpdate::UpdateProcess() {
  // try_to_lock: a second call made at the same time returns false at once instead of waiting.
  std::unique_lock<std::mutex> only(UpdateMutex(), std::try_to_lock);
  if (!only.owns_lock()) {
    KORA_ERROR_LINE(kSource, "another update is running: this one is not started");
    return false;
  }
  bool installed = false;
  // The steps run in a fixed order: package, micro-controller, images, vehicle. Each runs even
  // when an earlier one failed, and the result is true when any one of them succeeded.
  if ((mFound & kFoundPackage) != 0 && UpdateFirmware()) installed = true;
  if ((mFound & kFoundMcu) != 0 && UpdateMicom()) installed = true;
  if ((mFound & kFoundImages) != 0 && UpdateIMG()) installed = true;
  if ((mFound & kFoundVehicle) != 0 && ImportVehicle()) installed = true;
  return installed;
}

bool SysUpdate::UpdateMicom() {
  if (!IsCanPath()) {
    // The serial micro-controller path has no firmware loader.
    const std::string image = InSearchPath(kMcuName);
    unlink(PathRoot::Resolve(image).c_str());
    DeviceDebug::Print(DeviceDebug::White, "serial micro-controller path: %s deleted, no mcu update%s\n", image.c_str(), "");
    return false;
  }
  // The card is checked for the image whatever mPath is.
  const std::string onCard = std::string(kCardPath) + "/" + kMcuName;
  if (access(PathRoot::Resolve(onCard).c_str(), F_OK) == 0) {
    // The link opens /tmp/kora22.sparse: the move must be over first.
    const StatusCommand::Result moved = RunLogged(
        "mv " + ShellQuote(PathRoot::Resolve(onCard)) + " " + ShellQuote(PathRoot::Resolve(kTmpPath) + "/"), kMoveTimeout);
    if (!moved.ok()) {
      KORA_ERROR_LINE(kSource, "moving %s to %s failed (exit %d): no mcu update", onCard.c_str(), kTmpPath, moved.status);
      return false;
    }
  }
  SharedData* board = SharedManager::Board();
  // Status 1 is written before the request, so a 3 or 4 left over from an earlier run cannot end
  // the wait at once.
  board->SetMCU_UpdateStatus(kMcuStarted);
  Neighbours::Get().MpkgMicomUpdate();
  int status = kMcuStarted;
  // At most kMcuPolls checks, kMcuPollInterval apart. A status other than 3 or 4 after the last
  // check counts as a timeout.
  for (int poll = 0; poll < kMcuPolls; ++poll) {
    mClock.SleepFor(kMcuPollInterval);
    status = board->GetMCU_UpdateStatus();
    if (status == kMcuFailed || status == kMcuDone) break;
  }
  if (status == kMcuDone) return true;
  if (status == kMcuFailed) {
    KORA_ERROR_LINE(kSource, "mcu update failed (status %d)", status);
  } else {
    DeviceDebug::Print(DeviceDebug::White, "mcu update failed - timeout\n%s\n", "");
  }
  return false;
}

bool SysUpdate::ImportVehicle() {
  const std::string path = InSearchPath(kVehicleName);
  DeviceDebug::Print(DeviceDebug::White, "UPDATE : CONFIG CHANGE(%s)%s\n", path.c_str(), "");
  // The path is handed over as a mutable, NUL-terminated char buffer.
  std::vector<char> argument(path.begin(), path.end());
  argument.push_back('\0');
  if (!ConfigManager::Instance()->ReadConfigurationFromSD(argument.data())) {
    KORA_ERROR_LINE(kSource, "vehicle profile %s not imported", path.c_str());
    return false;
  }
  DeviceDebug::Print(DeviceDebug::White, "UPDATE : CONFIG CHANGE done%s\n", "");
  return true;
}

// The side that is not running. An unknown side yields the master device, so callers check mSide
// first.
const char* SysUpdate::OtherSide() const { return mSide == kSideMaster ? kSlaveSide : kMasterSide; }

bool SysUpdate::UpdateFirmware() {
  if (mSide == kSideUnknown) {
    KORA_ERROR_LINE(kSource, "boot side unknown: no package is installed");
    return false;
  }
  if (mPackage.empty()) {
    KORA_ERROR_LINE(kSource, "no package to install");
    return false;
  }
  const Clock::SteadyTime started = mClock.SteadyNow();
  // Close runs only when Open succeeded, because Open cleans up after itself. It also runs after a
  // failed Move, so the mounts and the loop are released and the package is unlinked either way.
  const bool opened = Open();
  const bool copied = opened && Move();
  const bool closed = opened && Close();
  if (!copied || !closed) {
    KORA_ERROR_LINE(kSource, "%s not installed: the box boots %s again", mPackage.c_str(), SideName(mSide));
    return false;
  }
  // The boot side is switched only after a full copy and a clean unmount. Any earlier failure
  // leaves it unchanged.
  const char* next = mSide == kSideMaster ? "SLAVE" : "MASTER";
  const StatusCommand::Result switched = RunLogged(std::string("mntdsm --set ") + next, DeviceRunner::kDefaultTimeout);
  if (!switched.ok()) {
    KORA_ERROR_LINE(kSource, "mntdsm --set %s failed (exit %d): the box boots %s again", next, switched.status,
                    SideName(mSide));
    return false;
  }
  DeviceDebug::Print(DeviceDebug::White, "chanage boot partition to : %s%s\n", next, "");
  const long long took =
      std::chrono::duration_cast<std::chrono::milliseconds>(mClock.SteadyNow() - started).count();
  DeviceDebug::Print(DeviceDebug::White, "package copied onto %s in %lld ms%s\n", OtherSide(), took, "");
  return true;
}

bool SysUpdate::Open() {
  // The loop mount comes first, then the other side. If either fails, Close undoes whatever the
  // flags record as done.
  if (LoopMount() && NandMount()) return true;
  Close();
  return false;
}

bool SysUpdate::Close() {
  // The loop is released before the side is unmounted. If it cannot be freed, the side stays
  // mounted and the package file is kept.
  const bool loopFree = LoopUmount();
  if (!loopFree) return false;
  const bool sideDone = NandUmount();
  // Installed or not, the package has had its one attempt.
  if (!mPackage.empty() && unlink(PathRoot::Resolve(mPackage).c_str()) == 0) {
    DeviceDebug::Print(DeviceDebug::White, "removed %s%s\n", mPackage.c_str(), "");
  }
  return sideDone;
}

bool SysUpdate::LoopMount() {
  {
    // The block scopes the backing fd and the loop node fd, so both close once the binding is set.
    // The loop device keeps its own reference to the file.
    UniqueFd backing(open(PathRoot::Resolve(mPackage).c_str(), O_RDWR | O_CLOEXEC));
    if (!backing.valid()) {
      KORA_ERROR_LINE(kSource, "open backing file failed");
      return false;
    }
    NodeFd loop;
    if (!loop.Open(kLoopDevice, O_RDWR)) {
      KORA_ERROR_LINE(kSource, "open loop device failed");
      return false;
    }
    // LOOP_SET_FD takes the descriptor as its integer argument, hence the cast through intptr_t.
    if (DeviceNodes::Ioctl(loop.get(), LOOP_SET_FD, reinterpret_cast<void*>(static_cast<intptr_t>(backing.get()))) < 0) {
      KORA_ERROR_LINE(kSource, "ioctl LOOP_SET_FD failed");
      return false;
    }
    // Set before mounting, so that a failed mount still lets Close clear the binding.
    mLoopBound = true;
  }
  const StatusCommand::Result mounted =
      RunLogged("mount -t ext2 -o ro " + ShellQuote(PathRoot::Resolve(kLoopDevice)) + " " +
                    ShellQuote(PathRoot::Resolve(kPackageMount)),
                DeviceRunner::kDefaultTimeout);
  if (!mounted.ok()) {
    KORA_ERROR_LINE(kSource, "mount failure");
    return false;
  }
  mPackageMounted = true;
  return true;
}

bool SysUpdate::LoopUmount() {
  bool done = true;
  if (mLoopBound) {
    NodeFd loop;
    // A failed open or LOOP_CLR_FD leaves mLoopBound set, so a later Close tries again.
    if (!loop.Open(kLoopDevice, O_RDWR) || DeviceNodes::Ioctl(loop.get(), LOOP_CLR_FD, nullptr) < 0) {
      KORA_ERROR_LINE(kSource, "ioctl LOOP_CLD_FD failed");
      done = false;
    } else {
      mLoopBound = false;
    }
  }
  if (mPackageMounted) {
    const StatusCommand::Result result =
        RunLogged("umount -l " + ShellQuote(PathRoot::Resolve(kPackageMount)), DeviceRunner::kDefaultTimeout);
    DeviceDebug::Print(DeviceDebug::White, "ummount /opt res: %d%s\n", result.status, "");
    // A lazy unmount detaches at once.
    mPackageMounted = false;
    done = done && result.ok();
  }
  return done;
}

void SysUpdate::NandCheck() {
  // The other side is checked only when blkid reports ext2. When a read-only e2fsck -n prints
  // "errors", a repairing e2fsck -y runs. Its result is only logged, and the mount follows
  // regardless.
  const std::string device = ShellQuote(PathRoot::Resolve(OtherSide()));
  const StatusCommand::Result type = StatusCommand::Run("blkid " + device + " | grep ext2");
  if (!type.lines.empty() && type.lines[0].find("ext2") != std::string::npos) {
    const StatusCommand::Result check = StatusCommand::Run("e2fsck -n " + device + " | grep errors ", kFwupdateTimeout);
    if (!check.lines.empty() && check.lines[0].find("errors") != std::string::npos) {
      RunLogged("e2fsck -y " + device, kFwupdateTimeout);
    }
  }
  DeviceDebug::Print(DeviceDebug::White, "End Check NAND For %s \n%s\n", OtherSide(), "");
}

bool SysUpdate::NandMount() {
  NandCheck();
  const StatusCommand::Result mounted =
      RunLogged("mount -t ext2 -o noatime,nodiratime " + ShellQuote(PathRoot::Resolve(OtherSide())) + " " +
                    ShellQuote(PathRoot::Resolve(kSideMount)),
                DeviceRunner::kDefaultTimeout);
  if (!mounted.ok()) {
    DeviceDebug::Print(DeviceDebug::White, "mount failure (%s)\n%s\n", OtherSide(), "");
    return false;
  }
  mSideMounted = true;
  DeviceDebug::Print(DeviceDebug::White, "mount ok (%s)\n%s\n", OtherSide(), "");
  return true;
}

bool SysUpdate::NandUmount() {
  // Nothing mounted counts as success.
  if (!mSideMounted) return true;
  const StatusCommand::Result result =
      RunLogged("umount -l " + ShellQuote(PathRoot::Resolve(kSideMount)), DeviceRunner::kDefaultTimeout);
  DeviceDebug::Print(DeviceDebug::White, "ummount /slave res: %d%s\n", result.status, "");
  mSideMounted = false;
  return result.ok();
}

// Copies the package's mounted tree onto the mounted other side.
bool SysUpdate::Move() { return CopyTree(kPackageMount, kSideMount); }

// Copies recursively in sorted name order. Source symlinks are skipped, directories are created or
// reused, and regular files overwrite. Any other kind, an unreadable status included, returns
// false. The first failure stops the whole copy and leaves the side partly written.
bool SysUpdate::CopyTree(const std::string& from, const std::string& to) {
  std::error_code error;
  for (const std::string& name : SortedEntries(PathRoot::Resolve(from))) {
    const std::string source = from + "/" + name;
    const std::string dest = to + "/" + name;
    const fs::path hostSource = PathRoot::Resolve(source);
    const fs::path hostDest = PathRoot::Resolve(dest);
    const fs::file_status kind = fs::symlink_status(hostSource, error);
    // Whatever stands at the destination is replaced, a link included: a
    // link on the side must not lead the copy into the running system.
    const fs::file_status there = fs::symlink_status(hostDest, error);
    if (fs::is_symlink(kind)) continue;
    if (fs::is_directory(kind)) {
      if (fs::is_symlink(there)) fs::remove(hostDest, error);
      // An existing directory is reused. Anything else left at the destination makes
      // create_directory fail, and the copy stops.
      if (!fs::is_directory(fs::symlink_status(hostDest, error)) && !fs::create_directory(hostDest, error)) {
        KORA_ERROR_LINE(kSource, "cannot create %s: %s", dest.c_str(), error.message().c_str());
        return false;
      }
      if (!CopyTree(source, dest)) return false;
    } else if (fs::is_regular_file(kind)) {
      if (fs::is_symlink(there)) fs::remove(hostDest, error);
      // overwrite_existing replaces a regular file already at the destination.
      if (!fs::copy_file(hostSource, hostDest, fs::copy_options::overwrite_existing, error)) {
        KORA_ERROR_LINE(kSource, "copy %s to %s failed: %s", source.c_str(), dest.c_str(), error.message().c_str());
        return false;
      }
      DeviceDebug::Print(DeviceDebug::White, "copy from: %s to: %s\n%s\n", source.c_str(), dest.c_str(), "");
    } else {
      KORA_ERROR_LINE(kSource, "%s not dir or file", dest.c_str());
      return false;
    }
  }
  return true;
}

bool SysUpdate::UpdateIMG() {
  // Takes the images in the order FindIMG found them and drops each from mImages before writing
  // it, so a later call never repeats it.
  if (mImages.empty()) return false;
  const bool canPath = IsCanPath();
  bool allWritten = true;
  while (!mImages.empty()) {
    const Image image = mImages.front();
    mImages.erase(mImages.begin());
    const UpdateImageType* row = UpdateImageType::Of(image.type);
    if (row == nullptr) {
      KORA_ERROR_LINE(kSource, "image %s of unknown type %d", image.path, static_cast<int>(image.type));
      allWritten = false;
      continue;
    }
    // Only the CAN path has a micro-controller link to stop.
    const bool stopLink = canPath && row->ReachesMicom();
    // The link is stopped and given kLinkSettle, then restarted after fwupdate whatever the
    // result, so a failed write does not leave it stopped.
    if (stopLink) {
      Neighbours::Get().MpkgImgUpdate(false);
      mClock.SleepFor(kLinkSettle);
    }
    // The row's option selects the target of fwupdate, and the image path is shell-quoted.
    const std::string command = std::string("fwupdate ") + row->option + " -i " + ShellQuote(PathRoot::Resolve(image.path));
    DeviceDebug::Print(DeviceDebug::White, "Update Command %s%s\n", command.c_str(), "");
    const StatusCommand::Result result = StatusCommand::Run(command, kFwupdateTimeout);
    for (size_t i = 0; i < result.lines.size(); ++i) {
      DeviceDebug::Print(DeviceDebug::White, "[%d] %s%s\n", static_cast<int>(i), result.lines[i].c_str(), "");
    }
    if (result.ok()) {
      DeviceDebug::Print(DeviceDebug::White, "Update Done %s (%s)%s\n", image.path, row->option, "");
    } else {
      KORA_ERROR_LINE(kSource, "fwupdate %s %s failed (exit %d)", row->option, image.path, result.status);
      allWritten = false;
    }
    if (stopLink) {
      Neighbours::Get().MpkgImgUpdate(true);
      mClock.SleepFor(kLinkSettle);
    }
    // An image left on the card would be written again on every start.
    if (StartsWith(image.path, std::string(kCardPath) + "/") && unlink(PathRoot::Resolve(image.path).c_str()) == 0) {
      DeviceDebug::Print(DeviceDebug::White, "removed %s%s\n", image.path, "");
    }
  }
  // False when any image had an unknown type or failed, even if others were written.
  return allWritten;
}
