// The system update with its real peers: the simulated executor playing
// mount and umount of ext2 images (debugfs, mke2fs), fwupdate, mntdsm,
// blkid and e2fsck inside the test's root and namespaces, the host's unzip
// and openssl, the loop device's stand-in. What it did is read back from
// outside: the side images with debugfs, the boot record, the executor's
// log, the card's files.
#include "main/kora/device/sys_update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "main/kora/config/calib_conf.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/loop_node.h"
#include "tests/main/kora/device/update_fixtures.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_host_file.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_fixtures::Debugfs;
using update_fixtures::Ext2File;
using update_fixtures::MakeExt2;
using update_fixtures::MakeTree;
using update_fixtures::Quote;
using update_fixtures::Sha256;
using update_fixtures::Shell;
using update_fixtures::WriteImage;

// One mebibyte, 1048576 bytes, the unit for the ext2 image sizes below; 16 * kMiB gives a
// 16777216-byte side.
constexpr size_t kMiB = 1 << 20;
constexpr char kPhrase[] = "T4r8q2w7k5X1B9C3P";  // the vehicle profiles' built-in pass phrase

// Each test gets a fresh root, executor, clock and neighbour recorder. SetUp brings them up in
// order and TearDown checks that the update left nothing bound or mounted.
class SysUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before its body runs, so no test touches a root outside its
    // namespaces.
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    // The executor starts before the shared state and the settings are set up, and the test body
    // calls into it once it is running.
    ASSERT_TRUE(executor.Start()) << executor.Output();
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    // Valid only after Init; tests use it to choose the CAN or serial path through MicomRenew and
    // to read or set the micro-controller's update status.
    board = SharedManager::Board();
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    // Work("") is the work folder itself, so trees and zips built by the tests have somewhere to
    // go.
    fs::create_directories(Work(""));
  }

  void TearDown() override {
    // Nothing of an update stays bound or mounted, nothing in the mount points.
    EXPECT_EQ(LoopNode::BoundFile(root.path()), "");
    // The spaces around "ext2" match the file-system field of a mount line, not a path that merely
    // contains the text.
    EXPECT_EQ(root.ReadFile("/proc/mounts").find(" ext2 "), std::string::npos) << root.ReadFile("/proc/mounts");
    EXPECT_TRUE(fs::is_empty(root.Path("/opt")));
    EXPECT_TRUE(fs::is_empty(root.Path("/slave")));
    // Torn down in the reverse of the order SetUp set them up.
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  // A folder of the test outside the board's device paths.
  std::string Work(const std::string& name) const { return root.Path("/.board/work/" + name); }
  // Maps a path as the device sees it to the file inside the test root, e.g. "/dev/nande" to the
  // root's own copy of it.
  std::string Host(const std::string& devicePath) const { return root.Path(devicePath); }
  // 64 bytes filled with 0xff like erased flash, the text at the start and one zero byte after it:
  // "SLAVE" gives five letters, a zero at index 5 and 58 bytes of 0xff. The text must be shorter
  // than 64 bytes for the terminator to fit.
  void WriteBootRecord(const std::string& text) const {
    std::string record(64, '\xff');
    record.replace(0, text.size(), text);
    record[text.size()] = '\0';
    root.WriteFile("/dev/mtd0", record);
  }
  // The boot record's text with its terminator.
  std::string BootRecord() const {
    // Read in full; the text ends at the first zero byte.
    const std::string record = root.ReadFile("/dev/mtd0");
    // Keeps the terminator so a check can tell "MASTER" from a longer record. With no zero byte,
    // find gives npos, npos + 1 wraps to 0 and the result is empty.
    return record.substr(0, record.find('\0') + 1);
  }
  bool Mounted(const std::string& devicePath) const {
    return root.ReadFile("/proc/mounts").find(Host(devicePath) + " ") != std::string::npos;
  }

  // Declared before executor, which is built from it; members are set up in declaration order.
  TestRoot root;
  ExecutorProcess executor{root};
  FakeClock clock;
  RecordingNeighbours neighbours;
  // Null until SetUp fills it in.
  SharedData* board = nullptr;
};

// --- The A/B update ---------------------------------------------------------

TEST_F(SysUpdateTest, ThePackageGoesOntoTheOtherSideWhichBootsNext) {
  // record is the side booted now, written the other side that must take the package, untouched
  // the booted side, and next the record expected afterwards.
  const struct {
    const char* record;
    const char* written;
    const char* untouched;
    const char* next;
  } cases[] = {
      {"MASTER", "/dev/nande", "/dev/nandd", "SLAVE"},
      {"SLAVE", "/dev/nandd", "/dev/nande", "MASTER"},
  };
  // By the checks below, an entry ending in "/" is an empty folder and one whose content starts
  // with "->" is a link.
  MakeTree(Work("package"), {{"kora7/bin/kora7", "new program"},
                             {"a/b/c/deep.txt", "deep"},
                             {"a/link", "->/etc/passwd"},
                             {"empty/", ""}});
  // The side's content before the update: kora7 must be replaced and keep/me must survive.
  MakeTree(Work("side"), {{"kora7/bin/kora7", "old program"}, {"keep/me", "kept"}});
  // Both sides run in one test. Each pass rebuilds the side and the package, because a successful
  // update removes the package from the card.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    WriteBootRecord(c.record);
    ASSERT_TRUE(MakeExt2(Host(c.written), Work("side"), 16 * kMiB));
    ASSERT_TRUE(MakeExt2(Host("/mnt/sdcard/kora22_2.10.0.pkg"), Work("package"), 4 * kMiB));
    // Hashed before the update to prove that the booted side is not written.
    const std::string untouched = Sha256(Host(c.untouched));
    // Opened before SysUpdate is built so the lines its constructor writes are caught too.
    LogCapture log;
    SysUpdate update("/mnt/sdcard", clock);
    ASSERT_TRUE(update.CheckUpdateFile(true));
    EXPECT_EQ(update.found(), static_cast<uint32_t>(SysUpdate::kFoundPackage));
    // The captured log is printed when the update fails.
    EXPECT_TRUE(update.UpdateProcess()) << log.Text();

    const std::string side = Host(c.written);
    EXPECT_EQ(Ext2File(side, "/kora7/bin/kora7"), "new program");  // replaced
    EXPECT_EQ(Ext2File(side, "/a/b/c/deep.txt"), "deep");
    EXPECT_EQ(Ext2File(side, "/keep/me"), "kept");  // the side's own files stay
    EXPECT_NE(Debugfs(side, "stat /empty").find("Type: directory"), std::string::npos);
    EXPECT_EQ(Debugfs(side, "stat /a/link"), "");  // links are not copied
    EXPECT_EQ(Sha256(Host(c.untouched)), untouched);
    // The boot record now names the side just written, so the box starts from it.
    EXPECT_EQ(BootRecord(), std::string(c.next) + '\0');
    EXPECT_FALSE(root.Exists("/mnt/sdcard/kora22_2.10.0.pkg"));
    EXPECT_TRUE(log.Contains("update file: /mnt/sdcard/kora22_2.10.0.pkg"));
    EXPECT_TRUE(log.Contains(std::string("mount ok (") + c.written + ")"));
    EXPECT_TRUE(log.Contains("copy from: /opt/a/b/c/deep.txt to: /slave/a/b/c/deep.txt"));
    EXPECT_TRUE(log.Contains(std::string("chanage boot partition to : ") + c.next));
    EXPECT_TRUE(log.Contains("ummount /opt res: 0"));
    EXPECT_TRUE(log.Contains("ummount /slave res: 0"));
  }
  // The executor's log spans both passes, so the /dev/nande commands come from the MASTER pass.
  const std::string commands = executor.Log();
  // The package is mounted read-only through loop0 at /opt, and the side read-write without access
  // times at /slave.
  EXPECT_NE(commands.find("tool mount -t ext2 -o ro " + Host("/dev/loop0") + " " + Host("/opt")), std::string::npos);
  EXPECT_NE(commands.find("tool mount -t ext2 -o noatime,nodiratime " + Host("/dev/nande") + " " + Host("/slave")),
            std::string::npos);
  EXPECT_NE(commands.find("tool blkid " + Host("/dev/nande")), std::string::npos);
  // -n checks the side without changing it.
  EXPECT_NE(commands.find("tool e2fsck -n " + Host("/dev/nande")), std::string::npos);
  EXPECT_NE(commands.find("tool umount -l " + Host("/slave")), std::string::npos);
  EXPECT_NE(commands.find("tool mntdsm --set SLAVE"), std::string::npos);
}

// An empty record puts the zero byte first, so the side is unknown.
TEST_F(SysUpdateTest, AnUnknownBootSideWritesNoSide) {
  WriteBootRecord("");
  MakeTree(Work("package"), {{"kora7/bin/kora7", "new program"}});
  ASSERT_TRUE(MakeExt2(Host("/mnt/sdcard/kora22_2.10.0.pkg"), Work("package"), 4 * kMiB));
  const std::string master = Sha256(Host("/dev/nandd"));
  const std::string slave = Sha256(Host("/dev/nande"));
  LogCapture log;
  SysUpdate update("/mnt/sdcard", clock);
  EXPECT_FALSE(update.CheckUpdateFile(true));
  EXPECT_EQ(update.found(), 0u);
  EXPECT_TRUE(log.Contains("boot side unknown: no package is offered"));
  // Without a found package there is nothing to install.
  EXPECT_FALSE(update.UpdateFirmware());
  EXPECT_EQ(Sha256(Host("/dev/nandd")), master);
  EXPECT_EQ(Sha256(Host("/dev/nande")), slave);
  // No mount at all: neither the package nor a side was touched.
  EXPECT_EQ(executor.Log().find("mount -t ext2"), std::string::npos);
  // Only the terminator: the record written at the start is left as it was.
  EXPECT_EQ(BootRecord(), std::string(1, '\0'));
}

// Each case breaks one step. The boot record, the side and the package's removal are checked the
// same way for every case.
TEST_F(SysUpdateTest, AFailedInstallKeepsTheBootSideAndDropsThePackage) {
  const struct {
    const char* what;
    // Prepares the failure (after the package is in place).
    std::function<void()> prepare;
    const char* logged;
  } cases[] = {
      {"no ext2 in the package",
       [this] { root.WriteFile("/mnt/sdcard/kora22_2.10.0.pkg", std::string(kMiB, 'g')); },
       "sys_update:LoopMount"},
      {"a side too small for the package",
       [this] {
         // A 1 MiB side with only lost+found cannot take the package's 3 MiB file.
         MakeTree(Work("empty"), {{"lost+found/", ""}});
         ASSERT_TRUE(MakeExt2(Host("/dev/nande"), Work("empty"), kMiB));
       },
       "cannot write the file system back"},
      {"a side that is no file system",
       [this] { root.WriteFile("/dev/nande", std::string(kMiB, '\0')); }, "mount failure (/dev/nande)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 3 MiB in an 8 MiB package: enough to overfill the small side of the second case.
    MakeTree(Work("package"), {{"big.bin", std::string(3 * kMiB, 'x')}});
    ASSERT_TRUE(MakeExt2(Host("/mnt/sdcard/kora22_2.10.0.pkg"), Work("package"), 8 * kMiB));
    MakeTree(Work("side"), {{"keep/me", "kept"}});
    ASSERT_TRUE(MakeExt2(Host("/dev/nande"), Work("side"), 16 * kMiB));
    c.prepare();
    // Hashed after prepare, so the comparison is against the side as the case left it.
    const std::string side = Sha256(Host("/dev/nande"));
    LogCapture log;
    SysUpdate update("/mnt/sdcard", clock);
    ASSERT_TRUE(update.CheckUpdateFile(true));
    EXPECT_FALSE(update.UpdateProcess());
    EXPECT_EQ(Sha256(Host("/dev/nande")), side);
    // The record still names MASTER, the side booted at the start.
    EXPECT_EQ(BootRecord(), std::string("MASTER") + '\0');
    // Both logs are searched, since the line may come from the update or from the executor's
    // commands.
    EXPECT_NE((log.Text() + executor.Log()).find(c.logged), std::string::npos) << log.Text();
    EXPECT_TRUE(log.Contains("kora22_2.10.0.pkg not installed: the box boots MASTER again"));
    EXPECT_EQ(log.Text().find("chanage boot partition"), std::string::npos);
    // One attempt: a package left on the card would be tried on every start.
    EXPECT_FALSE(root.Exists("/mnt/sdcard/kora22_2.10.0.pkg"));
  }
}

// The side is read when the object is built, so the package is still offered; only the switch at
// the end fails.
TEST_F(SysUpdateTest, AFailedSideSwitchIsAFailedUpdate) {
  MakeTree(Work("package"), {{"kora7/bin/kora7", "new program"}});
  ASSERT_TRUE(MakeExt2(Host("/mnt/sdcard/kora22_2.10.0.pkg"), Work("package"), 4 * kMiB));
  LogCapture log;
  SysUpdate update("/mnt/sdcard", clock);
  ASSERT_TRUE(update.CheckUpdateFile(true));
  // The boot record gone after the start: mntdsm cannot write it.
  fs::remove(Host("/dev/mtd0"));
  // The package is copied, but without the switch the update counts as failed.
  EXPECT_FALSE(update.UpdateProcess());
  EXPECT_TRUE(log.Contains("mntdsm --set SLAVE failed (exit 1): the box boots MASTER again"));
  EXPECT_FALSE(log.Contains("chanage boot partition"));
}

// --- Images -----------------------------------------------------------------

TEST_F(SysUpdateTest, AnImageNameIsOnlyAName) {
  // A card file whose name holds shell syntax. The checks show it reaches fwupdate whole, as one
  // argument, and nothing in it runs.
  const std::string name = "/mnt/sdcard/x$(touch pwned);reboot;.img";
  WriteImage(Host(name), "kora22_rootfs_v1.3");
  const std::string image = root.ReadFile(name);
  LogCapture log;
  SysUpdate update("/mnt/sdcard", clock);
  ASSERT_TRUE(update.CheckUpdateFile(true));
  EXPECT_EQ(update.found(), static_cast<uint32_t>(SysUpdate::kFoundImages));
  EXPECT_TRUE(update.UpdateProcess());
  EXPECT_NE(executor.Log().find("tool fwupdate -w -r -i " + Host(name)), std::string::npos) << executor.Log();
  // fwupdate -r writes the root file system's image to r.img under the board's firmware folder.
  EXPECT_EQ(root.ReadFile("/.board/firmware/r.img"), image);
  EXPECT_TRUE(log.Contains("Update Done " + name + " (-w -r)"));
  // Written once: gone from the card.
  EXPECT_FALSE(root.Exists(name));
  // No file named "pwned" anywhere under the root shows the name's $(...) was never run.
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    EXPECT_NE(entry.path().filename(), "pwned") << entry.path();
  }
  // An empty power state: the ";reboot;" in the name did not reboot the box.
  EXPECT_EQ(root.ReadFile("/.board/power-state"), "");
}

// An image that vanishes between FindIMG and UpdateIMG fails its own write; the images after it
// are still written, and the whole run reports failure.
TEST_F(SysUpdateTest, AFailedWriteIsAFailedUpdateAndTheOthersGoOn) {
  WriteImage(Host("/mnt/sdcard/a_gone.img"), "kora22_rootfs_v1.3");
  WriteImage(Host("/mnt/sdcard/b_boot.img"), "kora22_uboot_v2019.01");
  LogCapture log;
  SysUpdate update("/mnt/sdcard", clock);
  ASSERT_TRUE(update.FindIMG());
  // Removed after FindIMG has listed it, so the write reaches fwupdate and fails there.
  fs::remove(Host("/mnt/sdcard/a_gone.img"));
  EXPECT_FALSE(update.UpdateIMG());
  EXPECT_TRUE(log.Contains("fwupdate -w -r /mnt/sdcard/a_gone.img failed (exit 1)"));
  EXPECT_TRUE(root.Exists("/.board/firmware/u.img"));
  EXPECT_FALSE(root.Exists("/.board/firmware/r.img"));
  // The list is emptied by the run whether its writes succeeded or failed.
  EXPECT_TRUE(update.images().empty());
  EXPECT_FALSE(update.UpdateIMG());  // nothing listed: nothing written

  // An image unpacked into /tmp stays there (it leaves with the restart).
  WriteImage(Host("/tmp/c.img"), "kora22_rootfs_v1.3");
  // Built for /tmp, so a written image is kept rather than deleted from the card.
  SysUpdate fromTmp("/tmp", clock);
  ASSERT_TRUE(fromTmp.FindIMG());
  EXPECT_TRUE(fromTmp.UpdateIMG());
  EXPECT_TRUE(root.Exists("/tmp/c.img"));
}

// On the CAN path the link is told 0 before and 1 after each micro-controller and multi image; the
// root file system's image is not wrapped.
TEST_F(SysUpdateTest, TheMicroControllerLinkStopsAroundItsImagesOnTheCanPathOnly) {
  for (const bool canPath : {true, false}) {
    SCOPED_TRACE(canPath ? "CAN path" : "serial path");
    // Cleared on each pass so the firmware files seen belong to this pass.
    fs::remove_all(Host("/.board/firmware"));
    board->MicomRenew.store(canPath);
    WriteImage(Host("/mnt/sdcard/a_mcu.img"), "kora22_mcu_v1.0");
    WriteImage(Host("/mnt/sdcard/b_multi.img"), "kora22_multi_v2.9.0");
    WriteImage(Host("/mnt/sdcard/c_rootfs.img"), "kora22_rootfs_v1.3");
    std::vector<std::string> seen;  // the images written when the link was told
    // Records which firmware files existed each time the link was told: "", "m", "m", "mt" means 0
    // before m.img, 1 after it, 0 before t.img and 1 after it.
    neighbours.OnCall("mpkgImgUpdate", [&] {
      seen.push_back(std::string(root.Exists("/.board/firmware/m.img") ? "m" : "") +
                     (root.Exists("/.board/firmware/t.img") ? "t" : ""));
    });
    // Drops calls recorded earlier, so the Take after UpdateIMG holds only this run's calls.
    neighbours.Take();
    SysUpdate update("/mnt/sdcard", clock);
    ASSERT_TRUE(update.FindIMG());
    const Clock::SteadyTime start = clock.SteadyNow();
    EXPECT_TRUE(update.UpdateIMG());
    if (canPath) {
      EXPECT_EQ(neighbours.Take(), (std::vector<std::string>{"mpkgImgUpdate 0", "mpkgImgUpdate 1", "mpkgImgUpdate 0",
                                                             "mpkgImgUpdate 1"}));
      EXPECT_EQ(seen, (std::vector<std::string>{"", "m", "m", "mt"}));
      // Each of the four calls waits kLinkSettle on the test clock.
      EXPECT_EQ(clock.SteadyNow() - start, 4 * SysUpdate::kLinkSettle);
    } else {
      EXPECT_EQ(neighbours.Take(), std::vector<std::string>{});
      EXPECT_EQ(clock.SteadyNow() - start, Clock::SteadyTime::duration::zero());
    }
    // Every image is written on both paths; only the link calls differ.
    for (const char* letter : {"m", "t", "r"}) EXPECT_TRUE(root.Exists(std::string("/.board/firmware/") + letter + ".img"));
  }
}

// --- update.zip -------------------------------------------------------------

TEST_F(SysUpdateTest, AZippedPackageIsOfferedOnlyWhole) {
  // 30 MB that do not compress.
  ASSERT_TRUE(Shell("head -c 31457280 /dev/urandom > " + Quote(Work("kora22_2.10.0.pkg"))));
  // -j stores the package without its folder, so it unpacks as /tmp/kora22_2.10.0.pkg.
  ASSERT_TRUE(Shell("cd " + Quote(Work("")) + " && zip -q -j " + Quote(Host("/mnt/sdcard/update.zip")) +
                    " kora22_2.10.0.pkg"));
  LogCapture log;
  SysUpdate update("/mnt/sdcard", clock);
  const Clock::SteadyTime start = clock.SteadyNow();
  ASSERT_TRUE(update.CheckUpdateFile(true));
  // Taken from /tmp the moment the check returns: the unzip is over.
  EXPECT_EQ(update.path(), "/tmp");
  EXPECT_EQ(update.package(), "/tmp/kora22_2.10.0.pkg");
  // 31457280 bytes is 30 * 1048576; random bytes do not compress, so the unzip has real work to
  // do.
  EXPECT_EQ(fs::file_size(Host("/tmp/kora22_2.10.0.pkg")), 31457280u);
  EXPECT_EQ(Sha256(Host("/tmp/kora22_2.10.0.pkg")), Sha256(Work("kora22_2.10.0.pkg")));
  EXPECT_FALSE(root.Exists("/mnt/sdcard/update.zip"));
  // The only wait is kZipRemoveDelay on the test clock, once the unzip has ended.
  EXPECT_EQ(clock.SteadyNow() - start, std::chrono::nanoseconds(SysUpdate::kZipRemoveDelay));
  EXPECT_TRUE(log.Contains("Find Zip File Start unzip & delete File"));
  // The target folder ends in "/" and both paths are single-quoted.
  EXPECT_NE(executor.Log().find("unzip -o -d '" + Host("/tmp") + "/' '" + Host("/mnt/sdcard/update.zip") + "'"),
            std::string::npos);
}

TEST_F(SysUpdateTest, ADamagedZipOffersNothingAndIsRemoved) {
  // Two entries of 200000 bytes each, stored with -0 so their bytes sit in the zip unchanged.
  MakeTree(Work("zip"), {{"kora22_2.10.0.pkg", std::string(200000, 'p')}, {"a.img", std::string(200000, 'i')}});
  ASSERT_TRUE(Shell("cd " + Quote(Work("zip")) + " && zip -q -0 " + Quote(Work("good.zip")) + " kora22_2.10.0.pkg a.img"));
  const std::string good = ReadHostFile(Work("good.zip"));
  std::string flipped = good;
  // Byte 1000 lies past the first entry's header, inside its 200000 stored bytes, so XOR with 0x55
  // changes data and not structure.
  flipped[1000] = static_cast<char>(flipped[1000] ^ 0x55);  // inside the package's stored bytes: a bad CRC
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a bad CRC", flipped},
      {"half copied", good.substr(0, good.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root.WriteFile("/mnt/sdcard/update.zip", c.bytes);
    LogCapture log;
    SysUpdate update("/mnt/sdcard", clock);
    EXPECT_FALSE(update.CheckUpdateFile(true));
    EXPECT_EQ(update.found(), 0u);
    // Neither entry is left half unpacked in /tmp.
    EXPECT_FALSE(root.Exists("/tmp/kora22_2.10.0.pkg"));
    EXPECT_FALSE(root.Exists("/tmp/a.img"));
    EXPECT_FALSE(root.Exists("/mnt/sdcard/update.zip"));
    EXPECT_TRUE(log.Contains("unzip of /mnt/sdcard/update.zip failed")) << log.Text();
    // Nothing of it for a later look into /tmp either.
    SysUpdate later("/tmp", clock);
    EXPECT_FALSE(later.CheckUpdateFile(false));
  }
}

// --- The micro-controller image ---------------------------------------------

TEST_F(SysUpdateTest, OnTheCanPathTheMicroControllerTakesItsImageFromTmp) {
  // The CAN path is the only one on which the micro-controller image is handed to the link.
  board->MicomRenew.store(true);
  // status is what the link sets when told; 4 succeeds and 3 fails after one poll, and 0 means it
  // never answers, so all kMcuPolls polls run out.
  const struct {
    int status;  // set by the link when told, 0: never
    bool result;
    std::chrono::milliseconds waited;
  } cases[] = {
      {4, true, SysUpdate::kMcuPollInterval},
      {3, false, SysUpdate::kMcuPollInterval},
      {0, false, SysUpdate::kMcuPollInterval * SysUpdate::kMcuPolls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Removed first, so the move check below sees this pass's copy.
    fs::remove(Host("/tmp/kora22.sparse"));
    root.WriteFile("/mnt/sdcard/kora22.sparse", "sparse image");
    bool movedFirst = false;
    int statusWhenTold = -1;
    neighbours.OnCall("mpkgMicomUpdate", [&] {
      // When the link is told, the image is already in /tmp and gone from the card.
      movedFirst = root.ReadFile("/tmp/kora22.sparse") == "sparse image" && !root.Exists("/mnt/sdcard/kora22.sparse");
      statusWhenTold = board->GetMCU_UpdateStatus();
      if (c.status != 0) board->SetMCU_UpdateStatus(c.status);
    });
    LogCapture log;
    SysUpdate update("/mnt/sdcard", clock);
    ASSERT_TRUE(update.CheckUpdateFile(true));
    EXPECT_EQ(update.found(), static_cast<uint32_t>(SysUpdate::kFoundMcu));
    neighbours.Take();
    const Clock::SteadyTime start = clock.SteadyNow();
    EXPECT_EQ(update.UpdateProcess(), c.result);
    EXPECT_EQ(neighbours.Take(), std::vector<std::string>{"mpkgMicomUpdate"});
    EXPECT_TRUE(movedFirst);
    // The status the update sets before it tells the link.
    EXPECT_EQ(statusWhenTold, 1);
    // Elapsed on the test clock: one poll interval, or all of them on timeout.
    EXPECT_EQ(clock.SteadyNow() - start, std::chrono::nanoseconds(c.waited));
    // The timeout line is written only when the link never answers.
    EXPECT_EQ(log.Contains("mcu update failed - timeout"), c.status == 0);
  }
}

// On the serial path the image is removed from the card, not moved to /tmp, the link is never
// told, and the update reports failure.
TEST_F(SysUpdateTest, OnTheSerialPathTheMicroControllerImageIsOnlyDeleted) {
  board->MicomRenew.store(false);
  root.WriteFile("/mnt/sdcard/kora22.sparse", "sparse image");
  SysUpdate update("/mnt/sdcard", clock);
  ASSERT_TRUE(update.CheckUpdateFile(true));
  neighbours.Take();
  EXPECT_FALSE(update.UpdateProcess());
  EXPECT_FALSE(root.Exists("/mnt/sdcard/kora22.sparse"));
  EXPECT_FALSE(root.Exists("/tmp/kora22.sparse"));
  EXPECT_EQ(neighbours.Take(), std::vector<std::string>{});
}

// --- The vehicle profile ----------------------------------------------------

TEST_F(SysUpdateTest, TheVehicleProfileIsImportedOnce) {
  calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  // Clearing the configured bits is what makes the profile offered at all.
  conf->MAGIC &= ~calib_conf::kConfiguredBits;
  // 4 before the import; the profile sets 2.
  conf->DSM.SoundLevel = 4;
  root.WriteFile("/.board/work/profile.ini", "[DSM]\nsound_level=2\n");
  // openssl -k derives the key from the phrase, so the profile is encrypted as the update expects
  // to read it.
  ASSERT_TRUE(Shell("openssl aes-128-ecb -e -in " + Quote(Work("profile.ini")) + " -out " +
                    Quote(Host("/mnt/sdcard/vehicleprofile.dat")) + " -k " + Quote(kPhrase) + " 2>/dev/null"));
  LogCapture log;
  SysUpdate update("/mnt/sdcard", clock);
  ASSERT_TRUE(update.CheckUpdateFile(true));
  EXPECT_EQ(update.found(), static_cast<uint32_t>(SysUpdate::kFoundVehicle));
  EXPECT_TRUE(update.UpdateProcess());
  EXPECT_EQ(conf->DSM.SoundLevel, 2);
  EXPECT_TRUE(log.Contains("UPDATE : CONFIG CHANGE(/mnt/sdcard/vehicleprofile.dat)"));
  EXPECT_TRUE(log.Contains("UPDATE : CONFIG CHANGE done"));
  // Saved: the next start does not offer it again.
  ConfigManager::Destroy();
  ASSERT_TRUE(ConfigManager::Instance()->Init());
  conf = ConfigManager::Instance()->GetCalibConf();
  SysUpdate next("/mnt/sdcard", clock);
  // The reloaded settings keep the profile from being offered again.
  EXPECT_FALSE(next.CheckUpdateFile(true));

  // A profile that does not decrypt changes nothing and says so.
  conf->MAGIC &= ~calib_conf::kConfiguredBits;
  root.WriteFile("/mnt/sdcard/vehicleprofile.dat", "not a profile");
  SysUpdate bad("/mnt/sdcard", clock);
  ASSERT_TRUE(bad.CheckUpdateFile(true));
  EXPECT_FALSE(bad.UpdateProcess());
  // The sound level set by the earlier import is kept.
  EXPECT_EQ(conf->DSM.SoundLevel, 2);
  // The first capture is still open and also catches this line.
  EXPECT_TRUE(log.Contains("vehicle profile /mnt/sdcard/vehicleprofile.dat not imported"));
}

// --- One update at a time ---------------------------------------------------

TEST_F(SysUpdateTest, ASecondUpdateWhileOneRunsIsRefused) {
  // The CAN path makes the first update tell the link, and the call below holds it there.
  board->MicomRenew.store(true);
  root.WriteFile("/tmp/kora22.sparse", "sparse image");
  std::mutex mutex;
  std::condition_variable changed;
  bool told = false;
  bool release = false;
  // Blocks inside the first update's call to the link until release is set, so that update is
  // running while the second starts; the status 4 set afterwards lets it succeed.
  neighbours.OnCall("mpkgMicomUpdate", [&] {
    std::unique_lock<std::mutex> lock(mutex);
    told = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    board->SetMCU_UpdateStatus(4);
  });
  SysUpdate first("/tmp", clock);
  ASSERT_TRUE(first.CheckUpdateFile(false));
  std::atomic<bool> firstResult{false};
  // The first update runs on its own thread and blocks in the link call.
  std::thread running([&] { firstResult = first.UpdateProcess(); });
  bool firstRunning = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Up to 60 s for the link call to start; if it never does, the second update is not tried.
    firstRunning = changed.wait_for(lock, 60s, [&] { return told; });
  }
  EXPECT_TRUE(firstRunning);
  if (firstRunning) {
    LogCapture log;
    root.WriteFile("/tmp/vehicleprofile.dat", "profile");
    SysUpdate second("/tmp", clock);
    // Found on the /tmp profile, with no settings test in the way.
    second.TFindVehicle();
    EXPECT_FALSE(second.UpdateProcess());
    EXPECT_TRUE(log.Contains("another update is running: this one is not started"));
  }
  // The first update is let go and joined whatever happened above.
  {
    // release is set under the mutex so the waiting call cannot miss it between its test and its
    // wait.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  // Joined after release, so the thread never outlives the objects it uses.
  running.join();
  // The first update still succeeds after the second was refused.
  EXPECT_TRUE(firstResult);
}

}  // namespace
