// kora7 on a board root whose face-ID store is still the older archive on
// /dev/mtd2: the start converts it into both NAND copies and erases the
// archive; the next start reads NAND and leaves /dev/mtd2 alone.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include "tests/main/kora/faceid/face_id_archive_writer.h"
#include "tests/support/board_process.h"
#include "tests/support/face_id_bytes.h"
#include "tests/support/test_root.h"

namespace {

// Starts kora7, waits for the end of its start-up and powers it off.
std::string RunDevice(const TestRoot& root) {
  BoardProcess device(root);
  EXPECT_TRUE(device.StartDevice());
  EXPECT_TRUE(device.WaitForOutput("KORA VERSION")) << device.Output();
  device.Signal(SIGUSR1);
  EXPECT_TRUE(device.Wait().has_value());
  return device.Output();
}

void PutArchive(const TestRoot& root, const std::string& archive) {
  const std::string file = root.Path("/.board/archive.bin");
  std::ofstream(file, std::ios::binary) << archive;
  root.Layout({"--faceid-archive", file});
}

TEST(FaceIdStartTest, ConvertsTheOlderStoreOnceThenReadsNand) {
  TestRoot root;
  PutArchive(root, WriteFaceIdArchive({{"Kim Minsu", 2, ArchiveFeature(1)},
                                       {"A twenty char name!!", 0, ArchiveFeature(2)},
                                       {"Lee", 6, ArchiveFeature(3)}}));
  const std::string first = RunDevice(root);
  EXPECT_NE(first.find("face id version:1"), std::string::npos) << first;

  // Both partitions hold the converted drivers: types from the flags,
  // indexes 0..2, names of at most 15 characters, feature 2 zero.
  const std::string copy = FaceIdBytes::NandCopy({{2, 0, "Kim Minsu", 0, ArchiveFeature(1)},
                                                  {1, 1, "A twenty char n", 0, ArchiveFeature(2)},
                                                  {2, 2, "Lee", 0, ArchiveFeature(3)}});
  EXPECT_TRUE(FaceIdBytes::SameBytes(root.ReadFile("/dev/nandg1").substr(0, copy.size()), copy));
  EXPECT_TRUE(FaceIdBytes::SameBytes(root.ReadFile("/dev/nandg2").substr(0, copy.size()), copy));
  EXPECT_TRUE(root.ReadFile("/dev/mtd2") == std::string(0x70000, '\xff')) << "older store not erased";

  // Another archive appears in the older store: NAND wins, the archive is
  // neither converted nor erased.
  PutArchive(root, WriteFaceIdArchive({{"Park", 0, ArchiveFeature(4)}}));
  const std::string archived = root.ReadFile("/dev/mtd2");
  const std::string second = RunDevice(root);
  EXPECT_EQ(second.find("face id version"), std::string::npos) << second;
  EXPECT_TRUE(root.ReadFile("/dev/mtd2") == archived) << "older store changed";
  EXPECT_TRUE(FaceIdBytes::SameBytes(root.ReadFile("/dev/nandg1").substr(0, copy.size()), copy));
}

}  // namespace
