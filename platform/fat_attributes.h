// The attribute word of a file on a FAT file system (read-only 0x01,
// hidden 0x02, system 0x04, archive 0x20 ...), as FAT_IOCTL_GET_ATTRIBUTES
// and FAT_IOCTL_SET_ATTRIBUTES give and take it. Where the file system
// answers those requests (the box's SD card) they are used. Elsewhere (the
// simulated card is a folder on the host's file system) the word is one
// byte in the extended attribute "user.fat_attributes" of the file; a file
// without it has no attributes to read: Get fails, as it would on a file
// system that knows no FAT attributes.
#ifndef PLATFORM_FAT_ATTRIBUTES_H_
#define PLATFORM_FAT_ATTRIBUTES_H_

#include <cstdint>

class FatAttributes {
 public:
  static constexpr uint32_t kReadOnly = 0x01;
  static constexpr uint32_t kHidden = 0x02;
  static constexpr uint32_t kSystem = 0x04;
  static constexpr const char* kAttributeName = "user.fat_attributes";

  // The attribute word of the open file `fd`; false (errno set, `attributes`
  // untouched) when it cannot be read.
  static bool Get(int fd, uint32_t* attributes);
  // Sets the attribute word (its low byte where it is kept as an extended
  // attribute); false (errno set) on failure.
  static bool Set(int fd, uint32_t attributes);
};

#endif  // PLATFORM_FAT_ATTRIBUTES_H_
