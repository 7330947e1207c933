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
  EXPECT_EQ(PathRoot::Resolve(nullptr), "");
}

TEST_F(PathRootTest, ObjectNameCarriesTheRootsBaseName) {
  unsetenv("KORA7_ROOT");
  EXPECT_EQ(PathRoot::ObjectName("FIXGKTNbqaspblKVPEPOH"), "FIXGKTNbqaspblKVPEPOH");
  setenv("KORA7_ROOT", "/tmp/kora7-root.Ab12/", 1);
  EXPECT_EQ(PathRoot::ObjectName("FIXGKTNbqaspblKVPEPOH"), "FIXGKTNbqaspblKVPEPOH.kora7-root.Ab12");
  setenv("KORA7_ROOT", "board", 1);
  EXPECT_EQ(PathRoot::ObjectName("name"), "name.board");
  EXPECT_EQ(PathRoot::ObjectName(nullptr), "");
}

}  // namespace
