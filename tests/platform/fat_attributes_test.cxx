// FAT attributes on a file system without them (the simulated card is a
// folder): the word is kept in the extended attribute "user.fat_attributes";
// a file without it has no attributes to read.
#include "platform/fat_attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class FatAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kora7-fat.XXXXXX";
    fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    path = pattern;
  }
  void TearDown() override {
    close(fd);
    unlink(path.c_str());
  }

  std::string path;
  int fd = -1;
};

TEST_F(FatAttributesTest, AFileWithoutTheAttributeHasNoneToRead) {
  uint32_t attributes = 0x55;
  EXPECT_FALSE(FatAttributes::Get(fd, &attributes));
  EXPECT_EQ(attributes, 0x55u);
  EXPECT_FALSE(FatAttributes::Get(-1, &attributes));
}

TEST_F(FatAttributesTest, TheWordIsKeptInTheExtendedAttribute) {
  if (!FatAttributes::Set(fd, FatAttributes::kHidden | FatAttributes::kReadOnly)) {
    GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
  }
  uint32_t attributes = 0;
  ASSERT_TRUE(FatAttributes::Get(fd, &attributes));
  EXPECT_EQ(attributes, FatAttributes::kHidden | FatAttributes::kReadOnly);
  uint8_t stored[4] = {};
  ASSERT_EQ(getxattr(path.c_str(), FatAttributes::kAttributeName, stored, sizeof(stored)), 1);
  EXPECT_EQ(stored[0], 0x03);
  // A value of another length is not an attribute word.
  const char two[2] = {2, 0};
  ASSERT_EQ(setxattr(path.c_str(), FatAttributes::kAttributeName, two, sizeof(two), 0), 0);
  EXPECT_FALSE(FatAttributes::Get(fd, &attributes));
}

}  // namespace
