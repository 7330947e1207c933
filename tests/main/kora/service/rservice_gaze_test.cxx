// The camera set-up end to end: the service thread asks for mode 3, the
// simulated algorithm sees a face in the frames and confirms the set-up, and
// the gaze calibration lands in flash partition 4.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/state/data_manager.h"
#include "main/kora/algorithm/dsm_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/algorithm/idsm_ipc.h"
#include "main/kora/config/mtd_ctrl.h"
#include "main/kora/service/rservice.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "sim/common/frame_mark.h"
#include "tests/support/test_root.h"

namespace {

using namespace std::chrono_literals;

// Each luma value is 40 + (i * 7 + sequence) % 150, so it stays within 40..189 and shifts from
// frame to frame. The sequence is then painted in as a frame mark over a 1280 x 720 layout, with
// no second buffer.
std::vector<uint8_t> FaceFrame(uint16_t sequence) {
  std::vector<uint8_t> luma(IDsmIPC::kFrameSize);
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>(40 + (i * 7 + sequence) % 150);
  FrameMarkData mark;
  mark.sequence = sequence;
  FrameMark::Paint(luma.data(), nullptr, 1280, 720, mark);
  return luma;
}

// Returns the gaze record as text, cut at the first NUL within the reported length. A failed read
// gives "", which this test treats as nothing stored.
std::string StoredGaze() {
  unsigned char buffer[MTDCtrl::kRecordSlotSize] = {};
  int length = 0;
  MTDCtrl mtd;
  if (!mtd.MTDReadGaze(buffer, length)) return "";
  return std::string(reinterpret_cast<char*>(buffer), strnlen(reinterpret_cast<char*>(buffer), length));
}

TEST(ServiceCameraSetupTest, RequestedSetupWithAFaceStoresTheGaze) {
  TestRoot root;
  // Pointing the system bus at a path under the test root keeps the service's D-Bus start-up away
  // from the host's bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.Path("/run/dbus/no-bus")).c_str(), 1);
  ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
  ASSERT_TRUE(ConfigManager::Instance()->Init());
  ASSERT_EQ(StoredGaze(), "");
  DsmManager* dsm = DsmManager::Instance();
  ASSERT_EQ(dsm->InitDSM(), 1);
  ASSERT_TRUE(dsm->Api()->IsInitialized());

  RService* service = ServiceFactory::Instance()->GetService();
  service->RequestDSMOperationMode(DSM_OPERATION_CAMERA_SETUP);
  std::string stored;
  // Each round runs one pass, hands the algorithm a face frame, and waits 20 ms before checking
  // flash. The loop stops at the first stored record or after 199 frames.
  for (uint16_t sequence = 1; sequence < 200 && stored.empty(); ++sequence) {
    service->ServicePass();
    const auto frame = FaceFrame(sequence);
    dsm->SetFrame(const_cast<uint8_t*>(frame.data()), sequence);
    std::this_thread::sleep_for(20ms);
    stored = StoredGaze();
  }
  EXPECT_EQ(service->GetOperationMode(), DSM_OPERATION_CAMERA_SETUP);
  EXPECT_EQ(service->GetSetupState(), 0);  // requested by a client: no reboot
  EXPECT_NE(service->GetServiceState(), SERVICE_STATE_REBOOT);
  ASSERT_NE(stored, "");
  // rfind with position 0 returns 0 only when the record begins with this prefix.
  EXPECT_EQ(stored.rfind("{\"GAZE\":{\"MAGIC\":983045,\"FACE_DETECTED\":true,\"MOUTH_DETECTED\":true,", 0), 0u)
      << stored;
  calib_gaze gaze;
  ASSERT_TRUE(ConfigManager::Instance()->ParseJsonGaze(stored, &gaze));
  EXPECT_EQ(int32_t{gaze.IYAW}, int32_t{gaze.YAW});

  // The set-up is stored: the next passes leave it alone.
  const std::string first = stored;
  service->ServicePass();
  EXPECT_EQ(StoredGaze(), first);

  // The service goes before the algorithm. The algorithm process, whose PID sits in the root's
  // /tmp/AlgorithmIPC_PID, gets SIGTERM and up to about 2 s (200 x 10 ms) for that file to
  // disappear before the other singletons are destroyed.
  ServiceFactory::Destroy();
  dsm->DeinitDSM();
  DsmManager::Destroy();
  const int pid = std::stoi(root.ReadFile("/tmp/AlgorithmIPC_PID"));
  kill(pid, SIGTERM);
  for (int i = 0; i < 200 && root.Exists("/tmp/AlgorithmIPC_PID"); ++i) std::this_thread::sleep_for(10ms);
  FaceIDManager::Destroy();
  DataManager::Destroy();
  SaveImageManager::Destroy();
  ConfigManager::Destroy();
  Singleton<SharedManager>::Destroy();
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
