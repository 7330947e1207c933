// The ext2 file systems of the simulated board's mount and umount: the NAND
// system sides (/dev/nandd, /dev/nande) and the image bound to /dev/loop0
// (platform/loop_node.h), each an ext2 image file under the root. A mount
// unpacks the image's tree into the mount point with the host's debugfs;
// the unmount of a writable one writes the tree back as a new image of the
// same size (mke2fs -d, replacing the old one only when it was built
// whole), and every unmount empties the mount point again.
#ifndef SIM_EXECUTOR_EXT2_IMAGE_H_
#define SIM_EXECUTOR_EXT2_IMAGE_H_

#include <string>

class Ext2Image {
 public:
  // The image behind `device` (the loop device's bound file, or the device
  // itself); the empty text with the reason in `why` when there is none or
  // it is not an ext2 file system of the board.
  static std::string ImageOf(const std::string& root, const std::string& device, std::string* why);
  static bool Unpack(const std::string& image, const std::string& folder, std::string* why);
  static bool Repack(const std::string& folder, const std::string& image, std::string* why);
  // Removes everything inside `folder`.
  static void Empty(const std::string& folder);
};

#endif  // SIM_EXECUTOR_EXT2_IMAGE_H_
