/*
 * Holds the table of image types written with fwupdate and the helpers around it. A row is found
 * by type or by a word in a header name, and a header's name is split into its parts and its
 * version. The installed version is read from the source a row names, so a caller can compare it
 * with the image's. Rows are tested in table order and the first match wins.
 */
#include "main/kora/device/update_image_type.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "main/kora/base/text_copy.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/device/sys_update.h"
#include "main/kora/version.h"
#include "platform/path_root.h"

// Namespace-scope definitions that give the in-class constants storage for any use that binds them
// by reference.
constexpr size_t UpdateImageType::kHeaderSize;
constexpr size_t UpdateImageType::kNameOffset;

namespace {

constexpr char kCmdline[] = "/proc/cmdline";
constexpr char kUbootKey[] = "uboot_ver=";
constexpr char kKernelHeader[] = "/dev/nandb";
constexpr off_t kKernelVersionOffset = 48;
constexpr size_t kKernelVersionLength = 8;
constexpr char kRootfsVersion[] = "/rootfs_ver";
// Installed versions are short texts; longer lines are cut to this.
constexpr size_t kMaxVersionText = 64;
// The command line is read this far.
constexpr size_t kMaxCmdline = 4096;

// In the order the names are tested.
const UpdateImageType kRows[] = {
    {SysUpdate::kImageMcu, "_mcu_", "-w -m", UpdateImageType::kAlways, "", "", true},
    {SysUpdate::kImageUboot, "_uboot_", "-w -u", UpdateImageType::kBootLoader, "uboot_ver", "uboot", false},
    {SysUpdate::kImageKernel, "_boot_", "-w -k", UpdateImageType::kKernel, "kernel_ver", "kernel", false},
    {SysUpdate::kImageRootfs, "_rootfs_", "-w -r", UpdateImageType::kRootfs, "rootfs_ver", "rootfs", false},
    {SysUpdate::kImageApp, "_kora7m_", "-w -a", UpdateImageType::kProgram, "app_ver", "rootfs", true},
    {SysUpdate::kImageMulti, "_multi_", "-w -t", UpdateImageType::kProgram, "app_ver", "rootfs", true},
};

// A missing file or an empty read gives an empty text. The line is cut to `limit` before trailing
// carriage returns and spaces are stripped.
std::string FirstLine(const char* devicePath, size_t limit) {
  std::ifstream in(PathRoot::Resolve(devicePath));
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  if (line.size() > limit) line.resize(limit);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The value of "uboot_ver=" on the kernel's command line.
std::string BootLoaderVersion() {
  const std::string line = FirstLine(kCmdline, kMaxCmdline);
  size_t at = line.find(kUbootKey);
  if (at == std::string::npos) return std::string();
  // sizeof counts the terminator, so one is subtracted to skip only the key. With "a uboot_ver=2.1
  // b" the value starts at '2' and stops before the next space or tab, giving "2.1". With no space
  // or tab after it, the value runs to the end of the line.
  at += sizeof(kUbootKey) - 1;
  const size_t end = line.find_first_of(" \t", at);
  std::string version = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (version.size() > kMaxVersionText) version.resize(kMaxVersionText);
  return version;
}

// Bytes 48 to 55 of the kernel partition's image header.
std::string KernelVersion() {
  // A node that cannot be opened, or a read shorter than eight bytes at offset 48, gives an empty
  // text. The field is copied by CopyField into a buffer with one byte beyond the eight.
  UniqueFd fd(open(PathRoot::Resolve(kKernelHeader).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::string();
  char field[kKernelVersionLength] = {};
  if (pread(fd.get(), field, sizeof(field), kKernelVersionOffset) != static_cast<ssize_t>(sizeof(field))) {
    return std::string();
  }
  char text[kKernelVersionLength + 1];
  CopyField(text, sizeof(text), field, sizeof(field));
  return text;
}

}  // namespace

const UpdateImageType* UpdateImageType::Of(int type) {
  for (const UpdateImageType& row : kRows) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

int UpdateImageType::TypeOfName(const char* name) {
  if (name == nullptr) return 0;
  // The name is searched for each word anywhere in it. A name containing both "_mcu_" and
  // "_multi_" gets the MCU type, because that row comes first.
  for (const UpdateImageType& row : kRows) {
    if (std::strstr(name, row.word) != nullptr) return row.type;
  }
  return 0;
}

UpdateImageType::HeaderName UpdateImageType::ParseHeader(const uint8_t* header, size_t length) {
  HeaderName result;
  // At most the 32 name bytes are copied, and fewer when `length` ends inside the name. The field
  // starts zeroed, so missing bytes read as zeros, and a header of 32 bytes or fewer gives an
  // empty name.
  char field[kHeaderSize - kNameOffset] = {};
  if (header != nullptr && length > kNameOffset) {
    std::memcpy(field, header + kNameOffset, std::min(sizeof(field), length - kNameOffset));
  }
  char name[sizeof(field) + 1];
  CopyField(name, sizeof(name), field, sizeof(field));
  result.name = name;
  result.type = TypeOfName(name);
  // Counts the non-empty parts between underscores. The third part, without its first character,
  // becomes the version. Example: "ab_rootfs_v123" has the parts "ab", "rootfs" and "v123", so
  // parts is 3 and version is "123". Repeated underscores add no parts, and later parts raise the
  // count without changing the version.
  size_t start = 0;
  while (start < result.name.size()) {
    size_t end = result.name.find('_', start);
    if (end == std::string::npos) end = result.name.size();
    if (end > start && ++result.parts == 3) result.version = result.name.substr(start + 1, end - start - 1);
    start = end + 1;
  }
  return result;
}

// kAlways rows have no installed version and return empty. kProgram rows use the running program's
// own version constant.
std::string UpdateImageType::Installed() const {
  switch (source) {
    case kBootLoader:
      return BootLoaderVersion();
    case kKernel:
      return KernelVersion();
    case kRootfs:
      return FirstLine(kRootfsVersion, kMaxVersionText);
    case kProgram:
      return KORA_VERSION;
    case kAlways:
      break;
  }
  return std::string();
}

// Without wholeText, the installed text need only begin with the image's version: installed
// "1.2.3-x" matches image "1.2.3". An empty image version matches any installed text in that mode.
bool UpdateImageType::Same(const std::string& installed, const std::string& image) const {
  if (wholeText) return installed == image;
  return installed.compare(0, image.size(), image) == 0;
}

bool UpdateImageType::ReachesMicom() const { return type == SysUpdate::kImageMcu || type == SysUpdate::kImageMulti; }
