/*
 * Checks PathRoot, which reads KORA7_ROOT on each call. With no root, paths and object names pass
 * unchanged. With a root, absolute paths gain the root as a prefix, and object names gain the
 * root's base name and a hash of the whole root path. TearDown unsets the variable so no test
 * leaves a root behind for the next.
 */
#include "platform/path_root.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class PathRootTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("KORA7_ROOT"); }
};

TEST_F(PathRootTest, UnchangedWithoutRoot) {
  unsetenv("KORA7_ROOT");
  EXPECT_FALSE(PathRoot::IsSimulated());
  EXPECT_EQ(PathRoot::Resolve("/dev/mtd3"), "/dev/mtd3");
  EXPECT_EQ(PathRoot::Resolve(std::string("/tmp/IPC_DSM")), "/tmp/IPC_DSM");
}

TEST_F(PathRootTest, PrefixedUnderRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;
  };
  // A trailing slash on the root is not doubled, relative paths stay as they are, and an empty
  // root or / changes nothing.
  const Case cases[] = {
      {"/tmp/board", "/dev/mtd3", "/tmp/board/dev/mtd3"},
      {"/tmp/board/", "/mnt/sdcard/NOR", "/tmp/board/mnt/sdcard/NOR"},
      {"/tmp/board", "relative/file", "relative/file"},
      {"/tmp/board", "/", "/tmp/board/"},
      {"", "/dev/mtd3", "/dev/mtd3"},
      {"/", "/dev/mtd3", "/dev/mtd3"},
  };
  for (const Case& c : cases) {
    setenv("KORA7_ROOT", c.root, 1);
    EXPECT_EQ(PathRoot::Resolve(c.path), c.expected) << "root " << c.root << " path " << c.path;
  }
  setenv("KORA7_ROOT", "/tmp/board", 1);
  EXPECT_TRUE(PathRoot::IsSimulated());
  EXPECT_EQ(PathRoot::Root(), "/tmp/board");
  // A null path resolves to an empty string.
  EXPECT_EQ(PathRoot::Resolve(nullptr), "");
}

TEST_F(PathRootTest, ObjectNameTellsTheRoot) {
  unsetenv("KORA7_ROOT");
  EXPECT_EQ(PathRoot::ObjectName("FIXGKTNbqaspblKVPEPOH"), "FIXGKTNbqaspblKVPEPOH");
  // The base name, then the whole path's hash (sim/board/board_objects.py
  // computes the same: tests/sim/board pins the same name).
  setenv("KORA7_ROOT", "/tmp/kora7-root.Ab12/", 1);
  // The base name that is appended drops the root's trailing slash.
  EXPECT_EQ(PathRoot::ObjectName("FIXGKTNbqaspblKVPEPOH"), "FIXGKTNbqaspblKVPEPOH.kora7-root.Ab12.5fac7859851285c3");
  EXPECT_EQ(PathRoot::ObjectName(nullptr), "");
}

TEST_F(PathRootTest, RootsOfOneBaseNameHaveObjectsOfTheirOwn) {
  setenv("KORA7_ROOT", "/tmp/a/board", 1);
  const std::string first = PathRoot::ObjectName("FIXGKTNbqaspblKVPEPOH");
  setenv("KORA7_ROOT", "/tmp/b/board", 1);
  const std::string second = PathRoot::ObjectName("FIXGKTNbqaspblKVPEPOH");
  // Roots that share a base name differ in the hash, so their objects do not collide.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind("FIXGKTNbqaspblKVPEPOH.board.", 0), 0u) << first;
  EXPECT_EQ(second.rfind("FIXGKTNbqaspblKVPEPOH.board.", 0), 0u) << second;

  // Within the 255 bytes of a name, however long the root.
  const std::string folder = "/tmp/" + std::string(300, 'f');
  setenv("KORA7_ROOT", (folder + "/" + std::string(200, 'r')).c_str(), 1);
  const std::string longer = PathRoot::ObjectName("FIXGKTNbqaspblKVPEPOH");
  EXPECT_LE(longer.size(), 255u);
  setenv("KORA7_ROOT", (folder + "x/" + std::string(200, 'r')).c_str(), 1);
  EXPECT_NE(PathRoot::ObjectName("FIXGKTNbqaspblKVPEPOH"), longer);
}

}  // namespace
