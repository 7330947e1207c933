// Any bytes as a card file's name and as an image header: the package-name
// match with its number rule, and the header's name with its type and
// version. The results must stay within what the update relies on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "main/kora/device/sys_update.h"
#include "main/kora/device/update_image_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A directory entry's name ends at its first zero byte.
  const std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  const SysUpdate::PackageName package = SysUpdate::ParsePackageName(name);
  if (package.kind != SysUpdate::PackageName::kPackage && package.number != 0) __builtin_trap();
  if (package.number < 0 || package.number > 999999999) __builtin_trap();

  const UpdateImageType::HeaderName header = UpdateImageType::ParseHeader(data, size);
  if (header.name.size() > UpdateImageType::kHeaderSize - UpdateImageType::kNameOffset) __builtin_trap();
  if (header.version.size() >= header.name.size() && !header.version.empty()) __builtin_trap();
  if (header.type != SysUpdate::getImgType(header.name.c_str())) __builtin_trap();
  if (header.type != 0) {
    const UpdateImageType* row = UpdateImageType::Of(header.type);
    if (row == nullptr) __builtin_trap();
    row->Same(name, header.version);
  }
  return 0;
}
