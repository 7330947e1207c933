/*
 * Measures a card's total and free bytes and its block size for one mount point. Of picks the
 * path: with no path root set it asks statfs of the mount point. Under a path root it looks the
 * resolved mount point up in the root's own /proc/mounts and takes the size of the named device
 * node as the total. It then subtracts what the folder's files take in whole clusters. A failing
 * step returns what was filled so far; under a root the block size is already the cluster.
 */
#include "platform/card_space.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/mount_table.h"
#include "platform/path_root.h"

constexpr uint32_t CardSpace::kClusterBytes;

namespace {

namespace fs = std::filesystem;

constexpr char kMountTable[] = "/proc/mounts";

CardSpace::Figures MeasureMounted(const char* mountPoint) {
  CardSpace::Figures figures;
  struct statfs info;
  // A failed statfs returns all zeros; free counts every free block (f_bfree), including any kept
  // back for the superuser.
  if (statfs(mountPoint, &info) != 0) return figures;
  const uint64_t block = static_cast<uint64_t>(info.f_bsize);
  figures.totalBytes = static_cast<uint64_t>(info.f_blocks) * block;
  figures.freeBytes = static_cast<uint64_t>(info.f_bfree) * block;
  figures.blockSize = static_cast<uint32_t>(info.f_bsize);
  return figures;
}

// The clusters the folder's files take, in bytes. Entries that vanish
// while the folder is walked (a recording renamed) are skipped.
uint64_t UsedBytes(const std::string& folder) {
  uint64_t used = 0;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    std::error_code statError;
    if (!walk->is_regular_file(statError)) continue;
    const uintmax_t size = walk->file_size(statError);
    if (statError) continue;
    // Rounds up to whole clusters: a 1-byte file takes 65536 bytes, a 65537-byte file 131072, and
    // an empty file none.
    const uint64_t clusters = (static_cast<uint64_t>(size) + CardSpace::kClusterBytes - 1) / CardSpace::kClusterBytes;
    used += clusters * CardSpace::kClusterBytes;
  }
  return used;
}

CardSpace::Figures MeasureSimulated(const char* mountPoint) {
  CardSpace::Figures figures;
  figures.blockSize = CardSpace::kClusterBytes;
  const std::string target = PathRoot::Resolve(mountPoint);
  MountTable::Entry entry;
  if (!MountTable::Find(MountTable::Read(PathRoot::Resolve(kMountTable)), target, &entry)) return figures;
  struct stat node;
  if (stat(entry.device.c_str(), &node) != 0) return figures;
  figures.totalBytes = static_cast<uint64_t>(node.st_size);
  const uint64_t used = UsedBytes(target);
  // When the files take more than the node's size, free is clamped to 0 instead of wrapping
  // around.
  figures.freeBytes = used < figures.totalBytes ? figures.totalBytes - used : 0;
  return figures;
}

}  // namespace

CardSpace::Figures CardSpace::Of(const char* mountPoint) {
  if (mountPoint == nullptr) return Figures();
  return PathRoot::IsSimulated() ? MeasureSimulated(mountPoint) : MeasureMounted(mountPoint);
}
