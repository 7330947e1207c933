// The face-ID dump exported to the SD card: the card's node is found and
// sized through the command runner (with the simulated executor), the
// "FACEID" folder made; without a card nothing is written.
#include <gtest/gtest.h>

#include <filesystem>

#include "main/kora/device/device_sdcard.h"
#include "main/kora/faceid/faceid_manager.h"
#include "tests/support/executor_process.h"
#include "tests/support/face_id_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"

namespace {

TEST(FaceIdSdTest, ExportsTheDumpToTheCardOnlyWhenOneIsThere) {
  ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
  TestRoot root;
  ExecutorProcess executor(root);
  ASSERT_TRUE(executor.Start()) << executor.Output();
  LogCapture log;

  FaceIDManager store;
  const std::vector<DriverBytes> drivers = FaceIdBytes::Drivers(2);
  for (const DriverBytes& driver : drivers) ASSERT_TRUE(store.AddFaceID(FaceIdBytes::MakeDriver(driver)));
  std::string path;
  ASSERT_TRUE(store.WriteFaceID2File(path, true));
  EXPECT_EQ(path, "/mnt/sdcard/FACEID/faceid.bin");
  EXPECT_TRUE(FaceIdBytes::SameBytes(root.ReadFile(path), FaceIdBytes::Dump(drivers)));

  DeviceSdcard* card = Singleton<DeviceSdcard>::Instance();
  EXPECT_EQ(card->GetDevice(), "/dev/mmcblk0p1");
  EXPECT_EQ(card->GetSize(), 15523840ull * 512);
  EXPECT_NE(log.Text().find("str[1] /dev/mmcblk0p1"), std::string::npos);
  EXPECT_NE(log.Text().find("SD Size 7948206080(sector_size 15523840)"), std::string::npos);

  // The card pulled: no export.
  std::filesystem::remove(root.Path("/dev/mmcblk0p1"));
  std::filesystem::remove_all(root.Path("/mnt/sdcard/FACEID"));
  path.clear();
  EXPECT_FALSE(store.WriteFaceID2File(path, true));
  EXPECT_FALSE(std::filesystem::exists(root.Path("/mnt/sdcard/FACEID")));
  Singleton<DeviceSdcard>::Destroy();

  // No card at all, and nothing of it found.
  root.Layout({"--no-card"});
  EXPECT_FALSE(Singleton<DeviceSdcard>::Instance()->Exist());
  Singleton<DeviceSdcard>::Destroy();
}

}  // namespace
