/*
 * Finds, unpacks and rebuilds the ext2 image files behind the board's devices by running the
 * host's debugfs and mke2fs as child programs. ImageOf turns the loop device into its bound file
 * and accepts the result only when it is a regular file inside the root that carries the ext2
 * magic. Unpack dumps that image's tree into a folder, and Repack builds a new image of the same
 * size from the folder next to the old one, then renames it into place. Empty clears the folder,
 * both after a failed dump and on its own.
 */
#include "sim/executor/ext2_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "platform/loop_node.h"
#include "sim/executor/board_file.h"
#include "sim/executor/host_program.h"

namespace {

namespace fs = std::filesystem;

constexpr char kLoopDevice[] = "/dev/loop0";
// The superblock's magic number 0xEF53, little-endian at byte 1080.
constexpr off_t kMagicOffset = 1080;

// Only those two bytes are read, so a missing, unreadable or too short file counts as having no
// ext2 file system.
bool HasExt2Magic(const std::string& image) {
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t magic[2] = {};
  const bool read = pread(fd, magic, sizeof(magic), kMagicOffset) == static_cast<ssize_t>(sizeof(magic));
  close(fd);
  return read && magic[0] == 0x53 && magic[1] == 0xEF;
}

// Trailing line ends are dropped first, so "a\nb\n\n" gives "b"; output with no newline comes back
// whole.
std::string LastLine(const std::string& output) {
  std::string text = output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// debugfs reads its request like a shell line: a path inside double quotes
// stays one word.
std::string DebugfsQuoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

std::string Ext2Image::ImageOf(const std::string& root, const std::string& device, std::string* why) {
  std::string image = device;
  // Only the exact path root + /dev/loop0 is looked up; any other device is taken to be the image
  // file itself.
  if (device == root + kLoopDevice) {
    image = LoopNode::BoundFile(root);
    if (image.empty()) {
      *why = "no file bound to " + device;
      return std::string();
    }
  }
  if (!BoardFile::IsRegularInside(root, image)) {
    *why = image + " is not a file of the board";
    return std::string();
  }
  if (!HasExt2Magic(image)) {
    *why = "no ext2 file system on " + image;
    return std::string();
  }
  return image;
}

bool Ext2Image::Unpack(const std::string& image, const std::string& folder, std::string* why) {
  // A double quote would close DebugfsQuoted's quoting early, so such a folder is refused before
  // debugfs runs.
  if (folder.find('"') != std::string::npos) {
    *why = "mount point with a double quote";
    return false;
  }
  std::string output;
  const int status = HostProgram::Run("debugfs", {"-R", "rdump / " + DebugfsQuoted(folder), image}, &output);
  // debugfs ends with 0 whatever its request did: a failed dump says so.
  if (status != 0 || output.find("rdump:") != std::string::npos) {
    *why = "debugfs: " + LastLine(output);
    // Removes whatever part of the tree the failed dump had already written.
    Empty(folder);
    return false;
  }
  return true;
}

bool Ext2Image::Repack(const std::string& folder, const std::string& image, std::string* why) {
  struct stat info;
  if (stat(image.c_str(), &info) != 0) {
    *why = image + " is gone";
    return false;
  }
  // The new image is built under a sibling name, so the old one stays whole until mke2fs succeeds
  // and the rename swaps them.
  const std::string fresh = image + ".repack";
  {
    // The new file gets the old image's permission bits and size; ftruncate sizes it without
    // writing data, and mke2fs -F then formats the whole file.
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777);
    if (fd < 0 || ftruncate(fd, info.st_size) != 0) {
      if (fd >= 0) close(fd);
      unlink(fresh.c_str());
      *why = "cannot make " + fresh;
      return false;
    }
    close(fd);
  }
  std::string output;
  const int status = HostProgram::Run("mke2fs", {"-q", "-t", "ext2", "-F", "-d", folder, fresh}, &output);
  if (status != 0) {
    unlink(fresh.c_str());
    *why = "mke2fs: " + LastLine(output);
    return false;
  }
  if (rename(fresh.c_str(), image.c_str()) != 0) {
    unlink(fresh.c_str());
    *why = "cannot replace " + image;
    return false;
  }
  return true;
}

void Ext2Image::Empty(const std::string& folder) {
  std::error_code error;
  // Errors are collected in `error` and ignored, so a missing folder or an entry that cannot be
  // removed leaves the rest as it is.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) fs::remove_all(entry.path(), error);
}
