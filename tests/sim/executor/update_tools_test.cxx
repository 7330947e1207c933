// The executor's tools of the system update, run as the device runs them
// (through the command queue, in the test's root and namespaces): mount and
// umount of ext2 images, fwupdate, mntdsm, blkid and e2fsck. What they did
// is read back with the host's debugfs and from the root's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "main/kora/system/shell_quote.h"
#include "main/kora/system/status_command.h"
#include "platform/device_nodes.h"
#include "platform/loop_node.h"
#include "tests/main/kora/device/update_fixtures.h"
#include "tests/support/executor_process.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using update_fixtures::Ext2File;
using update_fixtures::MakeExt2;
using update_fixtures::MakeTree;
using update_fixtures::Sha256;

// One mebibyte, 1048576 bytes.
constexpr size_t kMiB = 1 << 20;

class UpdateToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tools run in the test's own namespaces; without them the executor is not started at all.
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(executor.Start()) << executor.Output();
  }

  // Device paths lie under the test root; Host gives the real path, and Q quotes it for the
  // command line.
  std::string Host(const std::string& devicePath) const { return root.Path(devicePath); }
  std::string Q(const std::string& devicePath) const { return ShellQuote(Host(devicePath)); }
  // Runs the command through the executor's queue as the device does; the result holds the exit
  // status and output lines.
  StatusCommand::Result Run(const std::string& command) const { return StatusCommand::Run(command); }
  // The root's mount table, where the executor's mount and umount show up.
  std::string Mounts() const { return root.ReadFile("/proc/mounts"); }

  TestRoot root;
  ExecutorProcess executor{root};
};

// mount unpacks the ext2 image into the mount folder as plain files, and umount packs the changed
// tree back into the image at its old size.
TEST_F(UpdateToolsTest, AWritableSideIsUnpackedAndWrittenBack) {
  MakeTree(Host("/.board/side"), {{"kora7/bin/kora7", "old"}, {"keep/me", "kept"}});
  ASSERT_TRUE(MakeExt2(Host("/dev/nande"), Host("/.board/side"), 8 * kMiB));
  ASSERT_EQ(Run("mount -t ext2 -o noatime,nodiratime " + Q("/dev/nande") + " " + Q("/slave")).status, 0);
  EXPECT_EQ(root.ReadFile("/slave/keep/me"), "kept");
  // The -o options show up in the mount table after rw.
  EXPECT_NE(Mounts().find(Host("/dev/nande") + " " + Host("/slave") + " ext2 rw,noatime,nodiratime"), std::string::npos);
  // Mounted once only.
  EXPECT_EQ(Run("mount -t ext2 " + Q("/dev/nande") + " " + Q("/slave")).status, 32);

  root.WriteFile("/slave/kora7/bin/kora7", "new");
  fs::create_directories(Host("/slave/a/b"));
  root.WriteFile("/slave/a/b/c", "deep");
  // After umount the folder is empty and gone from the table, and the image holds the changed
  // file, the new nested one and the untouched one alike.
  ASSERT_EQ(Run("umount -l " + Q("/slave")).status, 0);
  EXPECT_TRUE(fs::is_empty(Host("/slave")));
  EXPECT_EQ(Mounts().find(Host("/slave")), std::string::npos);
  EXPECT_EQ(fs::file_size(Host("/dev/nande")), 8 * kMiB);
  EXPECT_EQ(Ext2File(Host("/dev/nande"), "/kora7/bin/kora7"), "new");
  EXPECT_EQ(Ext2File(Host("/dev/nande"), "/a/b/c"), "deep");
  EXPECT_EQ(Ext2File(Host("/dev/nande"), "/keep/me"), "kept");
}

// The side as layout-root lays it out takes an application of realistic
// size, and stays a sparse file: a board root costs little disk.
TEST_F(UpdateToolsTest, ALaidOutSideTakesARealisticApplication) {
  // No image is made here, so the side mounted is the one the root was laid out with.
  ASSERT_EQ(Run("mount -t ext2 -o noatime,nodiratime " + Q("/dev/nande") + " " + Q("/slave")).status, 0);
  const std::string model(40 * 1000 * 1000, 'm');
  root.WriteFile("/slave/kora7/res/model.bin", model);
  root.WriteFile("/slave/kora7/bin/kora7", "new");
  const StatusCommand::Result result = Run("umount -l " + Q("/slave"));
  ASSERT_EQ(result.status, 0) << (result.lines.empty() ? "" : result.lines[0]);
  EXPECT_EQ(Ext2File(Host("/dev/nande"), "/kora7/bin/kora7"), "new");
  EXPECT_EQ(Ext2File(Host("/dev/nande"), "/kora7/res/model.bin").size(), model.size());
  struct stat side {};
  ASSERT_EQ(stat(Host("/dev/nande").c_str(), &side), 0);
  // st_blocks counts 512-byte units. The side is at least 64 MiB long but holds on disk less than
  // half of that, so its holes stay unwritten.
  EXPECT_GE(side.st_size, 64 * static_cast<off_t>(kMiB));
  EXPECT_LT(side.st_blocks * 512, side.st_size / 2);  // what it holds, not its size
  ASSERT_EQ(stat(Host("/dev/nandd").c_str(), &side), 0);
  // The other side, never written, takes under 4 MiB on disk.
  EXPECT_LT(side.st_blocks * 512, 4 * static_cast<off_t>(kMiB));
}

TEST_F(UpdateToolsTest, ATreeThatDoesNotFitLeavesTheImageAsItWas) {
  MakeTree(Host("/.board/side"), {{"kora7/bin/kora7", "old"}});
  ASSERT_TRUE(MakeExt2(Host("/dev/nande"), Host("/.board/side"), 8 * kMiB));
  ASSERT_EQ(Run("mount -t ext2 " + Q("/dev/nande") + " " + Q("/slave")).status, 0);
  const std::string before = Sha256(Host("/dev/nande"));
  // 20 MiB cannot fit into an 8 MiB side, so packing back must fail.
  root.WriteFile("/slave/big", std::string(20 * kMiB, 'x'));  // the side holds 8 MiB
  const StatusCommand::Result result = Run("umount -l " + Q("/slave"));
  // The failed write-back gives status 32 with a message. The image's hash is unchanged, no
  // .repack file beside it is left, and the folder is still emptied and unmounted.
  EXPECT_EQ(result.status, 32);
  ASSERT_FALSE(result.lines.empty());
  EXPECT_NE(result.lines[0].find("cannot write the file system back"), std::string::npos) << result.lines[0];
  EXPECT_EQ(Sha256(Host("/dev/nande")), before);
  EXPECT_FALSE(fs::exists(Host("/dev/nande.repack")));
  EXPECT_TRUE(fs::is_empty(Host("/slave")));
  EXPECT_EQ(Mounts().find(Host("/slave")), std::string::npos);
}

TEST_F(UpdateToolsTest, TheLoopDevicesFileIsMountedReadOnly) {
  MakeTree(Host("/.board/package"), {{"kora7/bin/kora7", "packaged"}});
  ASSERT_TRUE(MakeExt2(Host("/tmp/kora22_2.10.0.pkg"), Host("/.board/package"), 4 * kMiB));
  const std::string before = Sha256(Host("/tmp/kora22_2.10.0.pkg"));
  // Nothing bound yet.
  EXPECT_EQ(Run("mount -t ext2 -o ro " + Q("/dev/loop0") + " " + Q("/opt")).status, 32);

  const int backing = open(Host("/tmp/kora22_2.10.0.pkg").c_str(), O_RDWR | O_CLOEXEC);
  const int loop = DeviceNodes::Open("/dev/loop0", O_RDWR);
  // The loop is bound to the package by the descriptor passed as the ioctl argument; the test
  // closes its own copy right after.
  ASSERT_EQ(DeviceNodes::Ioctl(loop, LOOP_SET_FD, reinterpret_cast<void*>(static_cast<intptr_t>(backing))), 0);
  close(backing);
  ASSERT_EQ(Run("mount -t ext2 -o ro " + Q("/dev/loop0") + " " + Q("/opt")).status, 0);
  EXPECT_EQ(root.ReadFile("/opt/kora7/bin/kora7"), "packaged");
  EXPECT_NE(Mounts().find(Host("/dev/loop0") + " " + Host("/opt") + " ext2 ro"), std::string::npos);
  // A file written into the read-only mount is not packed back: the package's hash stays the same
  // after umount.
  root.WriteFile("/opt/stray", "x");
  ASSERT_EQ(DeviceNodes::Ioctl(loop, LOOP_CLR_FD, nullptr), 0);
  DeviceNodes::Close(loop);
  // umount still works after the loop has been unbound.
  ASSERT_EQ(Run("umount -l " + Q("/opt")).status, 0);
  EXPECT_TRUE(fs::is_empty(Host("/opt")));
  EXPECT_EQ(Sha256(Host("/tmp/kora22_2.10.0.pkg")), before);

  // Not an ext2 file system: refused, nothing unpacked.
  root.WriteFile("/dev/nandd", std::string(kMiB, '\0'));
  // A mebibyte of zeros holds no ext2 file system, so mount refuses with 32 and unpacks nothing.
  EXPECT_EQ(Run("mount -t ext2 " + Q("/dev/nandd") + " " + Q("/slave")).status, 32);
  EXPECT_TRUE(fs::is_empty(Host("/slave")));
}

// fwupdate -w copies the -i image into .board/firmware under a name from the partition flag (-k
// gives k.img, -t gives t.img). A missing file or a folder gives 1, a missing or unknown flag
// gives 2, and neither writes anything.
TEST_F(UpdateToolsTest, FwupdateKeepsWhatItWrites) {
  root.WriteFile("/mnt/sdcard/boot.img", "boot image");
  const struct {
    std::string arguments;
    int status;
    const char* written;  // under .board/firmware, or null
  } cases[] = {
      {"-w -k -i " + Q("/mnt/sdcard/boot.img"), 0, "k.img"},
      {"-w -t -i " + Q("/mnt/sdcard/boot.img"), 0, "t.img"},
      {"-w -r -i " + Q("/mnt/sdcard/none.img"), 1, nullptr},
      {"-w -i " + Q("/mnt/sdcard/boot.img"), 2, nullptr},
      {"-w -x -i " + Q("/mnt/sdcard/boot.img"), 2, nullptr},
      {"-w -k -i " + Q("/mnt/sdcard"), 1, nullptr},  // a folder
  };
  for (const auto& c : cases) {
    // Cleared before each case so that a refused case can be shown to have written nothing.
    fs::remove_all(Host("/.board/firmware"));
    EXPECT_EQ(Run("fwupdate " + c.arguments).status, c.status) << c.arguments;
    if (c.written != nullptr) {
      EXPECT_EQ(root.ReadFile(std::string("/.board/firmware/") + c.written), "boot image") << c.arguments;
    } else {
      EXPECT_FALSE(fs::exists(Host("/.board/firmware"))) << c.arguments;
    }
  }
}

// The record starts with "MASTER" and a NUL. Only the exact form "--set SLAVE" rewrites it; every
// other form gives 1 and leaves it as it was.
TEST_F(UpdateToolsTest, MntdsmWritesTheBootRecord) {
  const std::string record = root.ReadFile("/dev/mtd0");
  ASSERT_EQ(record.compare(0, 7, std::string("MASTER") + '\0'), 0);
  EXPECT_EQ(Run("mntdsm --set SLAVE").status, 0);
  std::string expected = record;
  // "SLAVE" and its NUL are six bytes over the six of "MASTER", so the record keeps its length and
  // the NUL after MASTER stays.
  expected.replace(0, 6, std::string("SLAVE") + '\0');
  EXPECT_EQ(root.ReadFile("/dev/mtd0"), expected);
  for (const char* bad : {"mntdsm --set slave", "mntdsm --set", "mntdsm SLAVE", "mntdsm --set SLAVE MASTER"}) {
    EXPECT_EQ(Run(bad).status, 1) << bad;
  }
  EXPECT_EQ(root.ReadFile("/dev/mtd0"), expected);
}

TEST_F(UpdateToolsTest, BlkidAndE2fsckReadTheBoardsFilesOnly) {
  // Piping into grep shows a pipe runs through the executor. The kept line carries TYPE="ext2".
  const StatusCommand::Result type = Run("blkid " + Q("/dev/nandd") + " | grep ext2");
  ASSERT_EQ(type.status, 0);
  EXPECT_NE(type.lines.at(0).find("TYPE=\"ext2\""), std::string::npos);
  // blkid gives 2 for a board file with no file system, for a path outside the board, and when -c
  // names another file.
  EXPECT_EQ(Run("blkid " + Q("/etc/hostname")).status, 2);  // no file system
  EXPECT_EQ(Run("blkid /dev/null").status, 2);              // not a file of the board
  EXPECT_EQ(Run("blkid -c " + Q("/etc/hostname") + " " + Q("/dev/nandd")).status, 2);

  // On the board's image e2fsck -n ends with a line saying clean, and -fy also gives 0. With -l
  // naming a file, or on a path outside the board, it gives 8.
  const StatusCommand::Result check = Run("e2fsck -n " + Q("/dev/nandd"));
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.lines.back().find("clean"), std::string::npos) << check.lines.back();
  EXPECT_EQ(Run("e2fsck -fy " + Q("/dev/nandd")).status, 0);
  EXPECT_EQ(Run("e2fsck -n -l " + Q("/etc/hostname") + " " + Q("/dev/nandd")).status, 8);
  EXPECT_EQ(Run("e2fsck -n /dev/null").status, 8);
}

}  // namespace
