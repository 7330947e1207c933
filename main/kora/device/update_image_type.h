// UpdateImageType: the system images the update writes with fwupdate, one
// row per image type: the word the image's header name contains, the
// fwupdate option that writes it, where the installed version is read
// ("uboot_ver=" in /proc/cmdline, bytes 48 to 55 of /dev/nandb, the first
// line of /rootfs_ver, the program's own version) and how the two versions
// compare. Also the reading of a header's name, which comes from outside.
#ifndef MAIN_KORA_UPDATE_IMAGE_TYPE_H_
#define MAIN_KORA_UPDATE_IMAGE_TYPE_H_

#include <cstddef>
#include <cstdint>
#include <string>

struct UpdateImageType {
  enum Source { kAlways, kBootLoader, kKernel, kRootfs, kProgram };

  // The 64-byte header of an image: its name in bytes 32 to 63, as prefix,
  // "_", type word, "_", one character and the version.
  static constexpr size_t kHeaderSize = 64;
  static constexpr size_t kNameOffset = 32;
  struct HeaderName {
    int type = 0;         // 0: no row's word
    int parts = 0;        // "_"-separated parts, empty ones not counted
    std::string name;     // at most 32 characters
    std::string version;  // the third part without its first character
  };

  int type;
  const char* word;
  const char* option;
  Source source;
  const char* label;  // " img_ver %s / <label> %s"
  const char* same;   // "same <same> version"
  bool wholeText;     // the whole texts compared, else over the image version's length

  // The row of `type`, or null.
  static const UpdateImageType* Of(int type);
  // The type of the first row whose word `name` contains ("_uboot_" is
  // tested before "_boot_"); 0 for none or a null name.
  static int TypeOfName(const char* name);
  // The name in the first `length` bytes of a header (the rest read as
  // zeros), bounded and terminated.
  static HeaderName ParseHeader(const uint8_t* header, size_t length);

  // The installed version; empty when it cannot be read.
  std::string Installed() const;
  bool Same(const std::string& installed, const std::string& image) const;
  // Whether the image reaches the micro-controller (its link stops around
  // the write).
  bool ReachesMicom() const;
};

#endif  // MAIN_KORA_UPDATE_IMAGE_TYPE_H_
