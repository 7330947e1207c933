/*
 * Reads and writes a file's FAT attribute word. It tries the FAT ioctl first and falls back to a
 * one-byte extended attribute only when the ioctl is not understood.
 */
#include "platform/fat_attributes.h"

#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include <cerrno>

namespace {

// The request is not one of this file system's: the extended attribute
// keeps the word instead.
bool NotAnswered(int error) { return error == ENOTTY || error == EINVAL || error == EOPNOTSUPP; }

}  // namespace

bool FatAttributes::Get(int fd, uint32_t* attributes) {
  uint32_t word = 0;
  if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &word) == 0) {
    *attributes = word;
    return true;
  }
  if (!NotAnswered(errno)) return false;
  uint8_t byte = 0;
  const ssize_t length = fgetxattr(fd, kAttributeName, &byte, sizeof(byte));
  // A value of another length, such as an empty attribute, fails with ENODATA; a failed fgetxattr
  // keeps its own errno, such as ENODATA when the attribute is absent.
  if (length != static_cast<ssize_t>(sizeof(byte))) {
    if (length >= 0) errno = ENODATA;
    return false;
  }
  *attributes = byte;
  return true;
}

bool FatAttributes::Set(int fd, uint32_t attributes) {
  uint32_t word = attributes;
  if (ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &word) == 0) return true;
  if (!NotAnswered(errno)) return false;
  // Only the low byte is kept: 0x121 is stored as 0x21.
  const uint8_t byte = static_cast<uint8_t>(attributes);
  return fsetxattr(fd, kAttributeName, &byte, sizeof(byte), 0) == 0;
}
