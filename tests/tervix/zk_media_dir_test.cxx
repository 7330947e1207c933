/*
 * Exercises a clip folder through ZKStorage and the ZkMediaDir it hands back. AddDir creates and
 * registers the folder. AddFile and onDirScan put clips into a list whose sizes add up to used().
 * Growth notices, scans and RemoveFile delete the oldest clips when free space, which is capacity
 * minus used minus any growing clip, drops below the reserve. Each test runs in its own TestRoot,
 * and LogCapture checks what is logged for refusals and failed removals.
 */
#include "tervix/zk_media_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tervix/zk_storage.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"
#include "tests/tervix/clip_fixture.h"

namespace tervix {
namespace {

class ZkMediaDirTest : public ::testing::Test {
 protected:
  // A file of `size` bytes in the clip folder.
  void Put(const std::string& name, size_t size) { root.WriteFile("/tmp/vclip/" + name, std::string(size, 'x')); }
  bool Has(const std::string& name) const { return root.Exists("/tmp/vclip/" + name); }

  TestRoot root;
  LogCapture log;
  ZKStorage storage;
};

// AddDir creates the folder with mode 0750 and returns nullptr for a path that is a regular file.
// GetNewMFile names a new clip in that folder with a 19-character name that CheckName accepts.
TEST_F(ZkMediaDirTest, AddDirMakesTheFolderAndRefusesAFile) {
  void* dir = storage.AddDir("/tmp/vclip", 10000, 2000);
  ASSERT_NE(dir, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(root.Path("/tmp/vclip").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  root.WriteFile("/tmp/notafolder", "x");
  EXPECT_EQ(storage.AddDir("/tmp/notafolder", 10000, 2000), nullptr);
  EXPECT_TRUE(log.Contains("not a directory"));

  ZkFile file;
  ASSERT_TRUE(storage.GetNewMFile(dir, file));
  EXPECT_EQ(file.directory(), "/tmp/vclip");
  EXPECT_TRUE(ZkMediaDir::CheckName(file.name().c_str())) << file.name();
  EXPECT_EQ(file.name().size(), 19u);
}

TEST_F(ZkMediaDirTest, GrowingClipRemovesTheOldestWhenTheReserveRunsShort) {
  auto* dir = static_cast<ZkMediaDir*>(storage.AddDir("/tmp/vclip", 10000, 2000));
  ASSERT_NE(dir, nullptr);
  // notes.txt is never registered, so its 5000 bytes do not count toward used().
  Put("notes.txt", 5000);
  for (const char* name : {"20250101_120000.mp4", "20250101_120010.mp4", "20250101_120020.mp4"}) {
    Put(name, 2500);
    ASSERT_TRUE(storage.AddFile(dir, name, 1735732800000, 2500));
  }
  // With capacity 10000 and reserve 2000, three 2500-byte clips leave 2500 free.
  EXPECT_EQ(dir->used(), 7500u);

  // 500 bytes of a growing clip still leave 2000: nothing goes.
  ZkMediaFile growing(ZkFile("/tmp/vclip", "20250101_120030.mp4"), 1, 500);
  storage.onDirNotify(dir, &growing, ZK_FILE_GROWING);
  EXPECT_TRUE(Has("20250101_120000.mp4"));
  // At 600 bytes only 1900 are left: the oldest goes, one per notice.
  growing.set_size(600);
  // Removing the 2500-byte oldest clip brings used() to 5000, leaving 10000 - 5000 - 600 = 4400
  // free.
  storage.onDirNotify(dir, &growing, ZK_FILE_GROWING);
  EXPECT_FALSE(Has("20250101_120000.mp4"));
  EXPECT_TRUE(Has("20250101_120010.mp4"));
  EXPECT_EQ(dir->used(), 5000u);
  EXPECT_EQ(dir->files().size(), 2u);
  EXPECT_TRUE(Has("notes.txt"));
}

TEST_F(ZkMediaDirTest, ScanKeepsClipsRemovesCorruptOnesAndMakesRoom) {
  // This file is named like a clip but holds 300 'x' bytes, so the scan finds it corrupt and
  // deletes it. readme.mp4 and 2025_0101.mp4 do not match the clip name pattern and are left
  // alone.
  Put("20250101_115950.mp4", 300);  // not a media file
  Put("readme.mp4", 10);
  Put("2025_0101.mp4", 10);
  const char* clips[] = {"20250101_120000.mp4", "20250101_120010.mp4", "20250101_120020.mp4"};
  for (const char* name : clips) ASSERT_TRUE(MakeShortMp4(root.Path(std::string("/tmp/vclip/") + name)));
  struct stat info {};
  ASSERT_EQ(::stat(root.Path("/tmp/vclip/20250101_120000.mp4").c_str(), &info), 0);
  const uint64_t clip = static_cast<uint64_t>(info.st_size);

  // Room for two clips and the reserve: the oldest of three goes.
  auto* dir = static_cast<ZkMediaDir*>(storage.AddDir("/tmp/vclip", 3 * clip + 300, clip + 200));
  // With three clips, free space is 300, below the clip + 200 reserve, so the oldest goes, which
  // leaves clip + 300 free.
  ASSERT_TRUE(storage.onDirScan(dir));
  EXPECT_TRUE(log.Contains("currupted file: /tmp/vclip/20250101_115950.mp4"));
  EXPECT_FALSE(Has("20250101_115950.mp4"));
  EXPECT_FALSE(Has("20250101_120000.mp4"));
  EXPECT_TRUE(Has("20250101_120010.mp4") && Has("20250101_120020.mp4"));
  EXPECT_TRUE(Has("readme.mp4") && Has("2025_0101.mp4"));
  ASSERT_EQ(dir->files().size(), 2u);
  EXPECT_EQ(dir->files()[0]->file().name(), "20250101_120010.mp4");
  EXPECT_EQ(dir->used(), 2 * clip);
  EXPECT_GT(dir->files()[0]->sts(), 0);

  // A truncated clip (no index) is corrupt too.
  std::string bytes = root.ReadFile("/tmp/vclip/20250101_120020.mp4");
  root.WriteFile("/tmp/vclip/20250101_120030.mp4", bytes.substr(0, bytes.size() / 2));
  // AddFile checks the file's content: a clip cut in half fails the check, so AddFile returns
  // false and deletes the file.
  EXPECT_FALSE(dir->AddFile("20250101_120030.mp4", 0, 0));
  EXPECT_FALSE(Has("20250101_120030.mp4"));
}

// A clip whose file is already gone is still dropped from the list by the first
// RemoveFile(nullptr), which reports its recorded 2500 bytes. The next call removes the next
// oldest clip.
TEST_F(ZkMediaDirTest, ClipsDeletedBehindTheListDoNotBlockRemovals) {
  auto* dir = static_cast<ZkMediaDir*>(storage.AddDir("/tmp/vclip", 10000, 2000));
  for (const char* name : {"20250101_120000.mp4", "20250101_120010.mp4", "20250101_120020.mp4"}) {
    Put(name, 2500);
    ASSERT_TRUE(dir->AddFile(name, 1735732800000, 2500));
  }
  ::unlink(root.Path("/tmp/vclip/20250101_120000.mp4").c_str());
  EXPECT_EQ(dir->RemoveFile(nullptr), 2500);
  EXPECT_EQ(dir->RemoveFile(nullptr), 2500);
  EXPECT_FALSE(Has("20250101_120010.mp4"));
  EXPECT_EQ(dir->used(), 2500u);
  EXPECT_EQ(dir->files().size(), 1u);
}

// Capacity 5000 and two 2500-byte clips leave no room for the 2000 reserve, so the trim tries the
// oldest clip. Its unlink fails because it is a folder, the error is logged, and both entries and
// used() stay as they were.
TEST_F(ZkMediaDirTest, AClipThatCannotBeRemovedEndsThePass) {
  auto* dir = static_cast<ZkMediaDir*>(storage.AddDir("/tmp/vclip", 5000, 2000));
  // A folder under a clip's name cannot be unlinked.
  root.WriteFile("/tmp/vclip/20250101_120000.mp4/inside", "x");
  ASSERT_TRUE(dir->AddFile("20250101_120000.mp4", 1735732800000, 2500));
  Put("20250101_120010.mp4", 2500);
  ASSERT_TRUE(dir->AddFile("20250101_120010.mp4", 1735732810000, 2500));
  dir->UpdateDirSpace(ZK_DIR_TRIM, nullptr);  // returns: no endless retry
  EXPECT_TRUE(log.Contains("Remove error: /tmp/vclip/20250101_120000.mp4"));
  EXPECT_EQ(dir->files().size(), 2u);
  EXPECT_EQ(dir->used(), 5000u);
}

}  // namespace
}  // namespace tervix
