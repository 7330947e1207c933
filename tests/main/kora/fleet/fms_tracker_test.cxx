// The GPS tracker's packets through the FMS receiver into the back-end,
// with the simulated executor on the command queue: speed and position on
// the state board, the clock set once per run through the one clock setter
// ("date -u", "hwclock -wu" recorded by the executor, never the host's
// clock), a time that is no BCD or no real date tried again with the next
// packet; a bad CRC or another command sets nothing.
#include <gtest/gtest.h>

#include <string>

#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/fms_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/main/kora/fleet/terminal_frames.h"
#include "tests/support/executor_process.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"

namespace {

class FmsTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(executor.Start()) << executor.Output();
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    fms = std::make_unique<FMSManager>();
  }
  void TearDown() override {
    fms.reset();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }
  void Send(const terminal::Bytes& packet) {
    fms->SerialReceiver().OnReadSerial(reinterpret_cast<const char*>(packet.data()),
                                       static_cast<unsigned>(packet.size()));
  }
  int DateRuns() const {
    const std::string log = executor.Log();
    int count = 0;
    for (size_t at = log.find("tool date -u"); at != std::string::npos; at = log.find("tool date -u", at + 1)) ++count;
    return count;
  }

  TestRoot root;
  ExecutorProcess executor{root};
  RecordingNeighbours neighbours;
  std::unique_ptr<FMSManager> fms;
};

TEST_F(FmsTrackerTest, APositionSetsTheBoardAndTheClockOnce) {
  SharedData* board = SharedManager::Board();
  const uint8_t notBcd[6] = {0x26, 0x1A, 0x13, 0x08, 0x59, 0x30};
  const uint8_t february30[6] = {0x26, 0x02, 0x30, 0x08, 0x00, 0x00};
  const uint8_t good[6] = {0x26, 0x12, 0x13, 0x08, 0x59, 0x30};
  const uint8_t later[6] = {0x26, 0x12, 0x13, 0x09, 0x00, 0x00};

  Send(terminal::TrackerPosition(1, good, 70, 37566, -126978, 0, true));  // bad CRC
  Send(terminal::TrackerPosition(2, good, 70, 37566, -126978, 5));        // another command
  EXPECT_EQ(board->GetSpeed(), 0u);

  Send(terminal::TrackerPosition(3, notBcd, 70, 37566, -126978));
  EXPECT_EQ(board->GetSpeed(), 70u);
  double latitude = 0, longitude = 0;
  board->GetLaLongitude(latitude, longitude);
  EXPECT_DOUBLE_EQ(latitude, 37.566);
  EXPECT_DOUBLE_EQ(longitude, -126.978);
  EXPECT_TRUE(board->GpsValid.load());
  Send(terminal::TrackerPosition(4, february30, 71, 1000, 2000));
  EXPECT_EQ(DateRuns(), 0) << executor.Log();

  Send(terminal::TrackerPosition(5, good, 72, 1000, 2000));
  EXPECT_TRUE(executor.WaitForLog("tool date -u 2026.12.13-08:59:30")) << executor.Log();
  EXPECT_TRUE(executor.WaitForLog("tool hwclock -wu"));
  EXPECT_TRUE(root.Exists("/.board/clock-offset"));
  Send(terminal::TrackerPosition(6, later, 73, 1000, 2000));
  EXPECT_EQ(board->GetSpeed(), 73u);
  EXPECT_EQ(DateRuns(), 1) << executor.Log();  // once per run
}

}  // namespace
