#include "sim/executor/sim_card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "main/kora/base/byte_codec.h"
#include "platform/fat_attributes.h"

// These definitions of the static constexpr arrays are required before C++17, where Folder()'s
// concatenation odr-uses kMountPoint.
constexpr char SimCard::kMountPoint[];
constexpr char SimCard::kMountTable[];
constexpr char SimCard::kLayoutMagic[];

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kReservedSectors = 32;
constexpr uint8_t kFatCount = 2;
constexpr uint32_t kRootCluster = 2;
// The terminating NUL is left out, so only the magic's characters are stored and compared.
constexpr size_t kMagicLength = sizeof(SimCard::kLayoutMagic) - 1;

struct SlotNaming {
  const char* folder;
  const char* format;  // printf form of a slot file's name
  bool visible;        // the driving-data files are not hidden
};
// The order must match the order of the counts given to LayOutSlots; FTP has no name pattern and
// takes its fixed names from kFtpFiles.
const SlotNaming kSlots[] = {
    {"NOR", "00000000_%06d.dat", false}, {"EVT", "00000000_%06d.dat", false},
    {"DSM", "00000000_%06d.dat", false}, {"SNP", "SNP_Storage_%06d.dat", false},
    {"FTP", nullptr, false},             {"DRV", "data_%05d.drv", true},
};
const char* const kFtpFiles[] = {"FTP_Storage_new.dat", "FTP_Storage_re.dat"};

bool WriteAt(const std::string& path, uint64_t offset, const uint8_t* data, size_t length, std::string* why) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (why != nullptr) *why = path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = pwrite(fd, data, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
  if (!ok && why != nullptr) *why = path + ": " + std::strerror(errno);
  close(fd);
  return ok;
}

bool ReadAt(const std::string& path, uint64_t offset, uint8_t* data, size_t length) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = pread(fd, data, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
  close(fd);
  return ok;
}

// A slot file as the box's tools leave it: sparse (the card's space is not
// taken from the host), so its repair block reads as zeros, and hidden
// unless `visible`.
bool CreateSlot(const fs::path& file, uint32_t size, bool visible) {
  // An existing file is kept as it is, with neither its size nor its attribute checked, so a new
  // layout only adds the missing slots.
  if (fs::exists(file)) return true;
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, size) == 0;
  if (ok) ok = FatAttributes::Set(fd, visible ? 0 : FatAttributes::kHidden);
  close(fd);
  return ok;
}

}  // namespace

// Example: 1 percent of an 8 GiB card (8589934592 bytes) is 85899345 bytes after truncation, which
// holds 1 slot of 64 MiB.
int SimCard::ShareCount(double percent, uint32_t slotSize) const {
  if (slotSize == 0) return 0;
  // As the device reckons a directory's share of the card.
  return static_cast<int>(static_cast<uint64_t>(percent * 0.01 * static_cast<double>(Size())) / slotSize);
}

uint64_t SimCard::Size() const {
  struct stat info;
  // A failed stat gives 0, which FormatFat32 then rejects as too small.
  return stat(mDevice.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

bool SimCard::FormatFat32(unsigned clusterSectors, const std::string& label, std::string* why) {
  const uint64_t sectors = Size() / kSectorSize;
  // x & (x - 1) is zero only for powers of two, so the accepted sizes are 1, 2, 4 and so on up to
  // 128 sectors.
  if (clusterSectors == 0 || (clusterSectors & (clusterSectors - 1)) != 0 || clusterSectors > 128) {
    if (why != nullptr) *why = "bad cluster size";
    return false;
  }
  // The lower bound is 65536 sectors (32 MiB), and the upper bound keeps the count inside the boot
  // sector's 32-bit total-sectors field.
  if (sectors < 65536 || sectors > 0xFFFFFFFFULL) {
    if (why != nullptr) *why = "card size out of range for FAT32";
    return false;
  }
  // FAT length so that every cluster has its 4-byte entry.
  const uint64_t clusters = (sectors - kReservedSectors) / clusterSectors;
  const uint64_t fatLength = ((clusters + 2) * 4 + kSectorSize - 1) / kSectorSize;

  // The fields sit at the standard FAT32 boot-sector offsets; every field not set stays zero.
  uint8_t boot[kSectorSize] = {};
  // These are the short jump and NOP that a boot sector starts with.
  boot[0] = 0xEB;
  boot[1] = 0x58;
  boot[2] = 0x90;
  std::memcpy(boot + 3, "KORA7SIM", 8);
  bytecodec::PutLe16(boot + 11, kSectorSize);
  boot[13] = static_cast<uint8_t>(clusterSectors);
  bytecodec::PutLe16(boot + 14, kReservedSectors);
  boot[16] = kFatCount;
  boot[21] = 0xF8;  // fixed disk
  // These are the geometry fields: sectors per track, then heads.
  bytecodec::PutLe16(boot + 24, 63);
  bytecodec::PutLe16(boot + 26, 255);
  bytecodec::PutLe32(boot + 32, static_cast<uint32_t>(sectors));
  bytecodec::PutLe32(boot + 36, static_cast<uint32_t>(fatLength));
  bytecodec::PutLe32(boot + 44, kRootCluster);
  bytecodec::PutLe16(boot + 48, 1);  // FSInfo
  bytecodec::PutLe16(boot + 50, 6);  // backup boot sector
  // 0x80 is the drive number, and the extended boot signature 0x29 marks the volume ID, label and
  // type fields as present.
  boot[64] = 0x80;
  boot[66] = 0x29;
  bytecodec::PutLe32(boot + 67, 0x4B375244);
  char name[11];
  std::memset(name, ' ', sizeof(name));
  // The label is cut to 11 bytes and padded with blanks, so "KORA22" becomes "KORA22" followed by
  // five blanks.
  std::memcpy(name, label.data(), label.size() < sizeof(name) ? label.size() : sizeof(name));
  std::memcpy(boot + 71, name, sizeof(name));
  std::memcpy(boot + 82, "FAT32   ", 8);
  boot[510] = 0x55;
  boot[511] = 0xAA;

  // This is the FSInfo sector: the signatures at 0 and 484, and at 488 and 492 the free count and
  // next-free hint set to 0xFFFFFFFF, which means unknown.
  uint8_t fsinfo[kSectorSize] = {};
  std::memcpy(fsinfo, "RRaA", 4);
  std::memcpy(fsinfo + 484, "rrAa", 4);
  bytecodec::PutLe32(fsinfo + 488, 0xFFFFFFFF);
  bytecodec::PutLe32(fsinfo + 492, 0xFFFFFFFF);
  fsinfo[510] = 0x55;
  fsinfo[511] = 0xAA;

  // The reserved area and the start of the first FAT and of the root
  // directory: cleared, then the records written.
  std::vector<uint8_t> zeros(kReservedSectors * kSectorSize, 0);
  if (!WriteAt(mDevice, 0, zeros.data(), zeros.size(), why)) return false;
  const uint64_t fatStart = uint64_t{kReservedSectors} * kSectorSize;
  // FAT entries 0 and 1 are the reserved media and end marks, and entry 2 closes the chain of the
  // root directory.
  uint8_t fat[12] = {};
  bytecodec::PutLe32(fat, 0x0FFFFFF8);
  bytecodec::PutLe32(fat + 4, 0x0FFFFFFF);
  bytecodec::PutLe32(fat + 8, 0x0FFFFFFF);  // the root directory's one cluster
  // Cluster 2 is the first data cluster, right after both FATs: with 1025-sector FATs it is 16384
  // + 2 * 1025 * 512 = 1065984.
  const uint64_t rootStart = fatStart + kFatCount * fatLength * kSectorSize;
  std::vector<uint8_t> cluster(clusterSectors * kSectorSize, 0);
  // The writes go in order: the boot sector, FSInfo in sector 1 and the backup in sector 6 as
  // fields 48 and 50 say, both FAT copies, then the zeroed root cluster. The first failure stops
  // the rest and leaves the earlier writes in place.
  return WriteAt(mDevice, 0, boot, sizeof(boot), why) && WriteAt(mDevice, kSectorSize, fsinfo, sizeof(fsinfo), why) &&
         WriteAt(mDevice, 6 * kSectorSize, boot, sizeof(boot), why) && WriteAt(mDevice, fatStart, fat, sizeof(fat), why) &&
         WriteAt(mDevice, fatStart + fatLength * kSectorSize, fat, sizeof(fat), why) &&
         WriteAt(mDevice, rootStart, cluster.data(), cluster.size(), why);
}

bool SimCard::HasFat() const {
  uint8_t boot[kSectorSize];
  if (!ReadAt(mDevice, 0, boot, sizeof(boot))) return false;
  // The cluster size and the total size are not checked here.
  return boot[510] == 0x55 && boot[511] == 0xAA && std::memcmp(boot + 82, "FAT32   ", 8) == 0 &&
         bytecodec::GetLe16(boot + 11) == kSectorSize && boot[16] != 0;
}

bool SimCard::RepairBootSector(std::string* why) {
  const std::optional<StorageLayoutRecord> layout = ReadLayout();
  if (!layout) {
    if (why != nullptr) *why = "no layout on the card";
    return false;
  }
  // The layout was read before FormatFat32 cleared it, and is written back afterwards with fixed
  // cluster size and label.
  return FormatFat32(128, "KORA22", why) && WriteLayout(*layout, why);
}

std::optional<StorageLayoutRecord> SimCard::ReadLayout() const {
  uint8_t block[kMagicLength + StorageLayoutRecord::kSize];
  // The magic and the record are read together in one piece.
  if (!ReadAt(mDevice, kLayoutOffset, block, sizeof(block))) return std::nullopt;
  if (std::memcmp(block, kLayoutMagic, kMagicLength) != 0) return std::nullopt;
  StorageLayoutRecord record;
  if (!record.Decode(block + kMagicLength, StorageLayoutRecord::kSize)) return std::nullopt;
  return record;
}

bool SimCard::WriteLayout(const StorageLayoutRecord& record, std::string* why) {
  uint8_t block[kMagicLength + StorageLayoutRecord::kSize];
  std::memcpy(block, kLayoutMagic, kMagicLength);
  uint8_t encoded[StorageLayoutRecord::kSize];
  record.Encode(encoded);
  std::memcpy(block + kMagicLength, encoded, sizeof(encoded));
  return WriteAt(mDevice, kLayoutOffset, block, sizeof(block), why);
}

void SimCard::EraseFiles() const {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(Folder(), error)) fs::remove_all(entry.path(), error);
}

bool SimCard::LayOutSlots(const std::vector<int>& counts, uint32_t slotSize, std::string* why) const {
  // The loop stops at the shorter of the six shares and `counts`, so a short vector skips the
  // later shares; FTP ignores its own count but is still reached only when `counts` has five
  // entries.
  for (size_t dir = 0; dir < sizeof(kSlots) / sizeof(kSlots[0]) && dir < counts.size(); ++dir) {
    const fs::path folder = fs::path(Folder()) / kSlots[dir].folder;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      if (why != nullptr) *why = folder.string() + ": " + error.message();
      return false;
    }
    // kUploadFiles is 2, matching kFtpFiles's two names, so the index stays inside that array.
    const int count = kSlots[dir].format == nullptr ? kUploadFiles : counts[dir];
    for (int i = 0; i < count && i < 100000; ++i) {
      char name[64];
      if (kSlots[dir].format == nullptr) {
        std::snprintf(name, sizeof(name), "%s", kFtpFiles[i]);
      } else {
        std::snprintf(name, sizeof(name), kSlots[dir].format, i);
      }
      if (!CreateSlot(folder / name, slotSize, kSlots[dir].visible)) {
        if (why != nullptr) *why = (folder / name).string() + ": " + std::strerror(errno);
        return false;
      }
    }
  }
  return true;
}

bool SimCard::HasRecordingFolders() const {
  for (const char* name : {"NOR", "EVT", "DSM"}) {
    // Only the three recording folders are checked; SNP, FTP and DRV are not.
    if (!fs::is_directory(fs::path(Folder()) / name)) return false;
  }
  return true;
}
