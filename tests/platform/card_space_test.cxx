// The card's size stand-in on a board root: the node the root's mount table
// names for /mnt/sdcard gives the size, the card folder's files fill it in
// 64 KiB clusters; the mount table keeps the kernel's escapes.
#include "platform/card_space.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/mount_table.h"
#include "tests/support/test_root.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

// A sparse file of `bytes` at a host path.
void Sparse(const std::string& path, uint64_t bytes) {
  // Makes the parent folders first, then an empty file that truncate() extends to `bytes` without
  // writing them, so multi-gigabyte card nodes cost no disk.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
}

// Each case sizes the card node, mounts it or not, fills the card folder and checks the figures.
// In "a byte takes a cluster", files of 1, 65536 and 65537 bytes take 1, 1 and 2 clusters of 64
// KiB, so 4 clusters leave the card. Ten 40 MiB files are whole clusters and take exactly 400 MiB.
TEST(CardSpaceTest, TheMountedNodeSizesTheCardAndItsFilesFillIt) {
  struct Case {
    const char* name;
    uint64_t cardBytes;
    bool mounted;
    std::vector<uint64_t> files;  // sizes of the files on the card
    uint64_t totalBytes;
    uint64_t freeBytes;
  };
  // The 8 GB card's size in bytes, written as a count of 512-byte units.
  const uint64_t card8g = 15523840ULL * 512;
  // Unmounted reports zero for both figures even though the node exists. Files larger than the
  // card clamp free space at 0, while the total stays the node's size.
  const Case cases[] = {
      {"unmounted", card8g, false, {}, 0, 0},
      {"1 GiB card", 1024 * kMiB, true, {}, 1024 * kMiB, 1024 * kMiB},
      {"8 GB card, ten slot files", card8g, true, std::vector<uint64_t>(10, 40 * kMiB), card8g, card8g - 400 * kMiB},
      {"a byte takes a cluster", 1024 * kMiB, true, {1, 65536, 65537}, 1024 * kMiB,
       1024 * kMiB - 4 * CardSpace::kClusterBytes},
      {"files beyond the card", 32 * kMiB, true, {40 * kMiB}, 32 * kMiB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    Sparse(root.Path("/dev/mmcblk0p1"), c.cardBytes);
    std::vector<MountTable::Entry> entries;
    if (c.mounted) {
      // Without this entry no mount names /mnt/sdcard, so the unmounted case sizes nothing; both
      // the device and the target are host paths inside the root.
      entries.push_back({root.Path("/dev/mmcblk0p1"), root.Path("/mnt/sdcard"), "vfat", "rw,nosuid,noatime"});
    }
    ASSERT_TRUE(MountTable::Write(root.Path("/proc/mounts"), entries));
    for (size_t i = 0; i < c.files.size(); ++i) {
      // Files go in the card folder's NOR directory under the root; their sizes fill the card, not
      // their names.
      Sparse(root.Path("/mnt/sdcard/NOR/00000000_00000" + std::to_string(i) + ".dat"), c.files[i]);
    }
    // Asked with the board path; the figures come from the mount entry and the files written under
    // the root above.
    const CardSpace::Figures figures = CardSpace::Of("/mnt/sdcard");
    EXPECT_EQ(figures.totalBytes, c.totalBytes);
    EXPECT_EQ(figures.freeBytes, c.freeBytes);
    // The block size is the cluster in every case, the unmounted one included.
    EXPECT_EQ(figures.blockSize, CardSpace::kClusterBytes);
  }
}

TEST(CardSpaceTest, WithoutARootTheFileSystemIsAsked) {
  // No root may be set here, so the figures come from the host's own file system under /.
  ASSERT_EQ(getenv("KORA7_ROOT"), nullptr);
  const CardSpace::Figures figures = CardSpace::Of("/");
  EXPECT_GT(figures.totalBytes, 0u);
  EXPECT_GT(figures.blockSize, 0u);
  // A path that is no mount point yields a total of 0 rather than failing.
  EXPECT_EQ(CardSpace::Of("/no/such/mount/point").totalBytes, 0u);
}

TEST(MountTableTest, DevicesAndTargetsKeepTheKernelsEscapes) {
  TestRoot root;
  const std::vector<MountTable::Entry> entries = {
      {"/dev/a b", "/mnt/with\ttab", "vfat", "rw"},
      {"/dev/back\\slash", "/mnt/sdcard", "vfat", "ro,nosuid"},
      {"/dev/later", "/mnt/sdcard", "vfat", "rw"},
  };
  ASSERT_TRUE(MountTable::Write(root.Path("/proc/mounts"), entries));
  // Written the way the kernel writes its mount table: space, tab and backslash become three-digit
  // octal escapes, and each line ends with the two zero fields.
  EXPECT_EQ(root.ReadFile("/proc/mounts"),
            "/dev/a\\040b /mnt/with\\011tab vfat rw 0 0\n/dev/back\\134slash /mnt/sdcard vfat ro,nosuid 0 0\n"
            "/dev/later /mnt/sdcard vfat rw 0 0\n");
  const std::vector<MountTable::Entry> read = MountTable::Read(root.Path("/proc/mounts"));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].device, "/dev/a b");
  EXPECT_EQ(read[0].target, "/mnt/with\ttab");
  MountTable::Entry found;
  ASSERT_TRUE(MountTable::Find(read, "/mnt/sdcard", &found));
  EXPECT_EQ(found.device, "/dev/later");  // the later mount hides the earlier
  EXPECT_FALSE(MountTable::Find(read, "/mnt/none", nullptr));
  // \400 is beyond a byte's octal range, \12x has only two digits, and a trailing backslash has
  // none at all.
  EXPECT_EQ(MountTable::Unescape("\\400 \\12x \\"), "\\400 \\12x \\");  // not escapes: kept
}

}  // namespace
