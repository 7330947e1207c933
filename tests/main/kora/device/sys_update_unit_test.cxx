// The system update's look-ups on a laid-out board root, without commands:
// the boot side, package names and their versions, image headers against
// the installed versions, the vehicle profile's offer.
#include "main/kora/device/sys_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "main/kora/config/calib_conf.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/device/update_image_type.h"
#include "tests/main/kora/device/update_fixtures.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"

namespace {

using update_fixtures::WriteImage;

// Look-ups only: no executor. TearDown destroys the settings, which some tests set up.
class SysUpdateLookupTest : public ::testing::Test {
 protected:
  void TearDown() override { ConfigManager::Destroy(); }

  // Unlike the other fixture's, no zero byte follows the text: "MASTER" is followed by 58 bytes of
  // 0xff, and "" leaves all 64 bytes 0xff like erased flash.
  void WriteBootRecord(const std::string& text) const {
    std::string record(64, '\xff');
    record.replace(0, text.size(), text);
    root.WriteFile("/dev/mtd0", record);
  }

  TestRoot root;
  FakeClock clock;
};

// The side is read when SysUpdate is built; a short record and a missing device each give the
// unknown side with their own log line.
TEST_F(SysUpdateLookupTest, TheBootSideComesFromTheBootRecord) {
  const struct {
    const char* record;
    uint32_t side;
    const char* told;
  } cases[] = {
      {"MASTER", SysUpdate::kSideMaster, "boot: MASTER"},
      {"SLAVE", SysUpdate::kSideSlave, "boot: SLAVE"},
      {"master", SysUpdate::kSideUnknown, "boot: SLAVE"},  // the line names SLAVE for an unknown side
      {"", SysUpdate::kSideUnknown, "boot: SLAVE"},         // erased flash
  };
  for (const auto& c : cases) {
    WriteBootRecord(c.record);
    LogCapture log;
    SysUpdate update("/tmp", clock);
    EXPECT_EQ(update.side(), c.side) << c.record;
    EXPECT_TRUE(log.Contains(c.told)) << c.record;
  }
  // Four bytes, fewer than the read asks for.
  root.WriteFile("/dev/mtd0", "MAST");  // short
  LogCapture shortLog;
  EXPECT_EQ(SysUpdate("/tmp", clock).side(), SysUpdate::kSideUnknown);
  EXPECT_TRUE(shortLog.Contains("mtd_read() error"));
  std::filesystem::remove(root.Path("/dev/mtd0"));
  LogCapture missingLog;
  EXPECT_EQ(SysUpdate("/tmp", clock).side(), SysUpdate::kSideUnknown);
  EXPECT_TRUE(missingLog.Contains("could not open mtd device: /dev/mtd0"));
}

// a.b.c counts as a * 1000000 + b * 1000 + c: 2.10.0 gives 2010000 and 2.9.9 gives 2009009, so
// 2.10.0 is newer. Each part is read in base 10 and may have at most three digits.
TEST_F(SysUpdateLookupTest, PackageNamesAndTheirNumbers) {
  using Kind = SysUpdate::PackageName::Kind;
  const struct {
    const char* name;
    Kind kind;
    int number;
  } cases[] = {
      {"kora22_2.10.0.pkg", Kind::kPackage, 2010000},
      {"kora22_2.9.9.pkg", Kind::kPackage, 2009009},
      {"kora22_2.08.3.pkg", Kind::kPackage, 2008003},  // base 10, not octal
      {"kora22_010.0.9.pkg", Kind::kPackage, 10000009},
      {"kora22_2.8.pkg", Kind::kNotPackage, 0},
      {"kora22_2.8.3.pkg.part", Kind::kNotPackage, 0},
      {"xkora22_2.8.3.pkg", Kind::kNotPackage, 0},
      {"kora22_1234.0.0.pkg", Kind::kNumberTooLong, 0},
      {"kora22_99999999999.0.0.pkg", Kind::kNumberTooLong, 0},
      {"kora22_2.8.0999.pkg", Kind::kNumberTooLong, 0},
  };
  for (const auto& c : cases) {
    const SysUpdate::PackageName parsed = SysUpdate::ParsePackageName(c.name);
    EXPECT_EQ(parsed.kind, c.kind) << c.name;
    EXPECT_EQ(parsed.number, c.number) << c.name;
  }
}

// The highest number is taken whatever order the files are in. On the card 2.8.3 (2008003), the
// installed program's version, is not taken, while in /tmp it is, so /tmp accepts the running
// version and the card only a newer one.
TEST_F(SysUpdateLookupTest, FindTakesTheNewestPackageAndInTmpTheRunningVersion) {
  const struct {
    const char* folder;
    std::vector<const char*> files;
    int number;  // -1: none taken
    const char* package;
  } cases[] = {
      {"/tmp", {"kora22_2.10.0.pkg", "kora22_2.9.9.pkg"}, 2010000, "/tmp/kora22_2.10.0.pkg"},
      {"/mnt/sdcard", {"kora22_2.9.9.pkg", "kora22_2.10.0.pkg"}, 2010000, "/mnt/sdcard/kora22_2.10.0.pkg"},
      {"/tmp", {"kora22_2.8.3.pkg"}, 2008003, "/tmp/kora22_2.8.3.pkg"},
      {"/mnt/sdcard", {"kora22_2.8.3.pkg", "kora22_2.8.2.pkg"}, -1, ""},
      {"/tmp", {"kora22_2.08.3.pkg"}, 2008003, "/tmp/kora22_2.08.3.pkg"},
      {"/mnt/sdcard", {"kora22_2.8.pkg", "kora22_1234.0.0.pkg", "kora22_99999999999.0.0.pkg"}, -1, ""},
  };
  for (const auto& c : cases) {
    // Each case writes only its own files and removes them after, so the cases do not see each
    // other's files.
    for (const char* file : c.files) root.WriteFile(std::string(c.folder) + "/" + file, "pkg");
    LogCapture log;
    SysUpdate update(c.folder, clock);
    EXPECT_EQ(update.Find(), c.number) << c.folder << " " << c.files[0];
    EXPECT_EQ(update.package(), c.package) << c.folder << " " << c.files[0];
    // The "not exist" line appears only when no package is taken.
    EXPECT_EQ(log.Contains("not exist update file"), c.number < 0);
    for (const char* file : c.files) std::filesystem::remove(root.Path(std::string(c.folder) + "/" + file));
  }
}

// The 11-digit version is skipped with a line of its own, and the valid 3.0.0 (3000000) is still
// taken.
TEST_F(SysUpdateLookupTest, AnOverlongVersionNumberIsSkippedAndSaid) {
  root.WriteFile("/mnt/sdcard/kora22_99999999999.0.0.pkg", "pkg");
  root.WriteFile("/mnt/sdcard/kora22_3.0.0.pkg", "pkg");
  LogCapture log;
  SysUpdate update("/mnt/sdcard", clock);
  EXPECT_EQ(update.Find(), 3000000);
  EXPECT_TRUE(log.Contains("package kora22_99999999999.0.0.pkg: a version number of more than 3 digits, skipped"));
}

TEST_F(SysUpdateLookupTest, NoPackageIsOfferedWhileTheBootSideIsUnknown) {
  WriteBootRecord("");
  // The package is on the card and valid; only the side keeps it from being offered.
  root.WriteFile("/mnt/sdcard/kora22_3.0.0.pkg", "pkg");
  LogCapture log;
  SysUpdate update("/mnt/sdcard", clock);
  EXPECT_FALSE(update.FindFirmware());
  EXPECT_TRUE(log.Contains("error: boot side unknown: no package is offered"));
  EXPECT_FALSE(update.UpdateFirmware());
  // Left on the card, so it can be installed once the side is known.
  EXPECT_TRUE(root.Exists("/mnt/sdcard/kora22_3.0.0.pkg"));

  WriteBootRecord("MASTER");
  // A new object, since the side is read only when it is built.
  SysUpdate known("/mnt/sdcard", clock);
  EXPECT_TRUE(known.FindFirmware());
  EXPECT_TRUE(log.Contains("update file: /mnt/sdcard/kora22_3.0.0.pkg"));
}

// The first table entry whose pattern, with its leading and trailing "_", is in the name wins.
TEST_F(SysUpdateLookupTest, ImageTypesFollowTheTableOrder) {
  const struct {
    const char* name;
    int type;
  } cases[] = {
      {"kora22_mcu_v1.0", SysUpdate::kImageMcu},
      {"x_uboot_boot_v1", SysUpdate::kImageUboot},  // "_uboot_" before "_boot_"
      {"kora22_boot_v3.4", SysUpdate::kImageKernel},
      {"kora22_rootfs_v1.25", SysUpdate::kImageRootfs},
      {"kora22_kora7m_v2.8.3", SysUpdate::kImageApp},
      {"kora22_multi_v2.8.3", SysUpdate::kImageMulti},
      {"kora22_other_v1", SysUpdate::kImageNone},
      {"uboot_v1", SysUpdate::kImageNone},  // no leading "_"
  };
  for (const auto& c : cases) EXPECT_EQ(SysUpdate::getImgType(c.name), c.type) << c.name;
  EXPECT_EQ(SysUpdate::getImgType(nullptr), SysUpdate::kImageNone);
}

// One object checks every case, with the header rewritten in the same file each time, so the
// result depends only on that header.
TEST_F(SysUpdateLookupTest, ImageVersionsAgainstTheInstalledOnes) {
  // Installed on the laid-out board: uboot 2018.05, kernel 3.4.39, rootfs
  // 1.25, the program 2.8.3.
  const struct {
    const char* name;
    int result;
  } cases[] = {
      {"kora22_uboot_v2018.05", -1},
      {"kora22_uboot_v2019.01", SysUpdate::kImageUboot},
      {"kora22_uboot_v2018", -1},  // compared over the image version's length
      {"kora22_boot_v3.4.39", -1},
      {"kora22_boot_v3.10.0", SysUpdate::kImageKernel},
      {"kora22_rootfs_v1.25", -1},
      {"kora22_rootfs_v1", -1},  // "1" against "1.25": the same for the root file system
      {"kora22_rootfs_v1.3", SysUpdate::kImageRootfs},
      {"kora22_kora7m_v2.8.3", -1},
      {"kora22_kora7m_v2.8", SysUpdate::kImageApp},  // the whole text for the application
      {"kora22_multi_v2.8.3", -1},
      {"kora22_multi_v2.9.0", SysUpdate::kImageMulti},
      {"kora22_mcu_v0.1", SysUpdate::kImageMcu},  // always written
      {"kora22_rootfs", -1},                      // fewer than three parts
      {"kora22_other_v1.0", -1},
  };
  SysUpdate update("/tmp", clock);
  for (const auto& c : cases) {
    WriteImage(root.Path("/tmp/a.img"), c.name);
    EXPECT_EQ(update.CheckImgVersion("/tmp/a.img"), c.result) << c.name;
  }
  LogCapture log;
  WriteImage(root.Path("/tmp/a.img"), "kora22_rootfs_v1.25");
  EXPECT_EQ(update.CheckImgVersion("/tmp/a.img"), -1);
  // The compare line names both versions.
  EXPECT_TRUE(log.Contains(" img_ver 1.25 / rootfs_ver 1.25"));
  EXPECT_TRUE(log.Contains("same rootfs version"));
}

// For each type, an installed version file that is missing or empty makes the image count as new;
// with the file back it counts as the same again.
TEST_F(SysUpdateLookupTest, AnUnreadableInstalledVersionAsksForTheUpdate) {
  const struct {
    const char* name;
    const char* file;  // removed or emptied
    int type;
  } cases[] = {
      {"kora22_uboot_v2018.05", "/proc/cmdline", SysUpdate::kImageUboot},
      {"kora22_boot_v3.4.39", "/dev/nandb", SysUpdate::kImageKernel},
      {"kora22_rootfs_v1.25", "/rootfs_ver", SysUpdate::kImageRootfs},
  };
  SysUpdate update("/tmp", clock);
  for (const auto& c : cases) {
    WriteImage(root.Path("/tmp/a.img"), c.name);
    // Kept before removal so the file can be restored for the next check and case.
    const std::string kept = root.ReadFile(c.file);
    std::filesystem::remove(root.Path(c.file));
    EXPECT_EQ(update.CheckImgVersion("/tmp/a.img"), c.type) << c.file;
    root.WriteFile(c.file, "");
    EXPECT_EQ(update.CheckImgVersion("/tmp/a.img"), c.type) << c.file << " empty";
    root.WriteFile(c.file, kept);
    EXPECT_EQ(update.CheckImgVersion("/tmp/a.img"), -1) << c.file << " back";
  }
}

// The name is read only from the bytes the file has; a name that fills its whole field ends where
// the header ends.
TEST_F(SysUpdateLookupTest, ShortAndUnterminatedHeadersAreReadWithinTheirBytes) {
  SysUpdate update("/tmp", clock);
  LogCapture log;
  // The name cut by the end of the file: read as far as it goes.
  WriteImage(root.Path("/tmp/short.img"), "kora22_rootfs_v9.9", 45);
  EXPECT_EQ(update.CheckImgVersion("/tmp/short.img"), -1);  // "kora22_rootfs": no "_rootfs_"
  EXPECT_TRUE(log.Contains("ImgFile Read Error /tmp/short.img 45"));
  // Three bytes hold no name at all.
  WriteImage(root.Path("/tmp/tiny.img"), "", 3);
  EXPECT_EQ(update.CheckImgVersion("/tmp/tiny.img"), -1);
  // 32 name bytes without a terminator: the name ends with the header.
  WriteImage(root.Path("/tmp/full.img"), "kora22_rootfs_v1.2345678901234567");
  EXPECT_EQ(update.CheckImgVersion("/tmp/full.img"), SysUpdate::kImageRootfs);
  // Parsed from the first 64 bytes: the 33-character name keeps its first 32, and the version is
  // what follows "_v".
  const UpdateImageType::HeaderName name = UpdateImageType::ParseHeader(
      reinterpret_cast<const uint8_t*>(root.ReadFile("/tmp/full.img").data()), 64);
  EXPECT_EQ(name.name, "kora22_rootfs_v1.234567890123456");
  EXPECT_EQ(name.version, "1.234567890123456");
  // A file that does not exist gives -1 with its own line.
  EXPECT_EQ(update.CheckImgVersion("/tmp/none.img"), -1);
  EXPECT_TRUE(log.Contains("Read Img Fail /tmp/none.img"));
}

// Only images that need writing are listed, in the order checked: a_same has the installed
// version, .hidden is not listed, and the long name is too long.
TEST_F(SysUpdateLookupTest, FindImgListsTheImagesToWriteAndSkipsOverlongPaths) {
  WriteImage(root.Path("/mnt/sdcard/b_rootfs.img"), "kora22_rootfs_v1.3");
  WriteImage(root.Path("/mnt/sdcard/a_same.img"), "kora22_rootfs_v1.25");
  WriteImage(root.Path("/mnt/sdcard/c_mcu.img"), "kora22_mcu_v1.0");
  WriteImage(root.Path("/mnt/sdcard/.hidden.img"), "kora22_mcu_v1.0");
  // "/mnt/sdcard/" is 12 characters, plus 56 makes 68, above the 63 allowed.
  const std::string longName = std::string(52, 'l') + ".img";  // "/mnt/sdcard/" + 56 = 68 characters
  WriteImage(root.Path("/mnt/sdcard/" + longName), "kora22_mcu_v1.0");
  LogCapture log;
  SysUpdate update("/mnt/sdcard", clock);
  EXPECT_TRUE(update.FindIMG());
  ASSERT_EQ(update.images().size(), 2u);
  EXPECT_EQ(update.images()[0].type, SysUpdate::kImageRootfs);
  EXPECT_STREQ(update.images()[0].path, "/mnt/sdcard/b_rootfs.img");
  EXPECT_EQ(update.images()[1].type, SysUpdate::kImageMcu);
  EXPECT_STREQ(update.images()[1].path, "/mnt/sdcard/c_mcu.img");
  EXPECT_TRUE(log.Contains("Check 0 FileList /mnt/sdcard/a_same.img"));
  EXPECT_TRUE(log.Contains("image path of more than 63 characters, skipped: /mnt/sdcard/" + longName));
}

// FindVehicle offers the card's profile only while the configured bits are clear; TFindVehicle
// ignores them and looks only in /tmp.
TEST_F(SysUpdateLookupTest, TheVehicleProfileIsOfferedUntilTheSettingsAreSaved) {
  ASSERT_TRUE(ConfigManager::Instance()->Init());
  calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  root.WriteFile("/mnt/sdcard/vehicleprofile.dat", "profile");
  root.WriteFile("/tmp/vehicleprofile.dat", "profile");
  SysUpdate card("/mnt/sdcard", clock);
  conf->MAGIC &= ~calib_conf::kConfiguredBits;
  EXPECT_TRUE(card.FindVehicle());
  conf->MAGIC |= calib_conf::kConfiguredBits;
  EXPECT_FALSE(card.FindVehicle());
  // The fleet's file manager asks without the settings test.
  EXPECT_TRUE(card.TFindVehicle());
  // TFindVehicle switches the object to /tmp even though it was built for the card.
  EXPECT_EQ(card.path(), "/tmp");
  EXPECT_EQ(card.found(), static_cast<uint32_t>(SysUpdate::kFoundVehicle));
  std::filesystem::remove(root.Path("/tmp/vehicleprofile.dat"));
  SysUpdate none("/mnt/sdcard", clock);
  // The card's profile does not count for TFindVehicle.
  EXPECT_FALSE(none.TFindVehicle());
  EXPECT_EQ(none.found(), 0u);
}

// Move copies the mounted package at /opt onto the side at /slave: files replace the side's files,
// folders are created, links are left out, and the side's own files stay.
TEST_F(SysUpdateLookupTest, TheCopyTakesFoldersAndFilesOnly) {
  // /opt holds the mounted package, /slave the other side.
  update_fixtures::MakeTree(root.Path("/opt"), {{"bin/new", "new"}, {"bin/link", "->/etc/passwd"}, {"etc/conf", "conf"}});
  update_fixtures::MakeTree(root.Path("/slave"), {{"bin/new", "old"}, {"bin/own", "own"}});
  // A link on the side where the package has a folder, and one where it has
  // a file: the copy must not follow them out of the side.
  const std::string outside = root.Path("/.board/outside");
  std::filesystem::create_directories(outside);
  // A link to a folder outside the side, where the package has the real folder "etc".
  std::filesystem::create_symlink(outside, root.Path("/slave/etc"));
  LogCapture log;
  SysUpdate update("/tmp", clock);
  EXPECT_TRUE(update.Move());
  EXPECT_EQ(root.ReadFile("/slave/bin/new"), "new");
  EXPECT_EQ(root.ReadFile("/slave/bin/own"), "own");
  EXPECT_FALSE(std::filesystem::is_symlink(root.Path("/slave/bin/link")));
  EXPECT_FALSE(root.Exists("/slave/bin/link"));
  // The link is replaced by a real folder, so conf lands inside the side.
  EXPECT_FALSE(std::filesystem::is_symlink(root.Path("/slave/etc")));
  EXPECT_EQ(root.ReadFile("/slave/etc/conf"), "conf");
  // Nothing was written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_TRUE(log.Contains("copy from: /opt/bin/new to: /slave/bin/new"));

  // Another kind of entry stops the copy.
  ASSERT_EQ(mkfifo(root.Path("/opt/bin/pipe").c_str(), 0600), 0);
  EXPECT_FALSE(update.Move());
  EXPECT_TRUE(log.Contains("/slave/bin/pipe not dir or file"));
  // A file where the side has a folder: the copy fails.
  std::filesystem::remove(root.Path("/opt/bin/pipe"));
  std::filesystem::remove(root.Path("/slave/etc/conf"));
  // conf is now a folder on the side and a file in the package, so the copy cannot replace it.
  std::filesystem::create_directories(root.Path("/slave/etc/conf/inner"));
  EXPECT_FALSE(update.Move());
  EXPECT_TRUE(log.Contains("copy /opt/etc/conf to /slave/etc/conf failed"));
}

}  // namespace
