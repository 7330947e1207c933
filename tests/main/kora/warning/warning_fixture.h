// The fixture of the warning tests: a board root with the shared state
// board, the settings, a driven clock, recording outputs and recording
// neighbours; NotifyManager made on first use (after the test's settings),
// its passes driven by the test instead of its thread.
#ifndef TESTS_MAIN_KORA_WARNING_WARNING_FIXTURE_H_
#define TESTS_MAIN_KORA_WARNING_WARNING_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/warning/notify_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/main/kora/warning/recording_outputs.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"

class WarningFixture : public ::testing::Test {
 protected:
  // A serial number of a model with the vehicle speed signal.
  static constexpr const char* kVssSerial = "21030c410752550119";

  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    board = SharedManager::Board();
    conf = ConfigManager::Instance()->GetCalibConf();
    // The speed comes from the vehicle: no GPS gate unless a test asks.
    conf->Speed.Signal = 0;
  }
  void TearDown() override {
    manager.reset();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  void MakeVss() { ASSERT_TRUE(ConfigManager::Instance()->WriteSerial(kVssSerial)); }

  NotifyManager& Manager() {
    if (!manager) {
      manager = std::make_unique<NotifyManager>(outputs, clock);
      outputs.Take();
    }
    return *manager;
  }

  // One pass of `mode` with the event word and the PSR word; the output
  // lines of the pass (Process's included).
  std::vector<std::string> Pass(uint32_t event, uint32_t psr = 0, DSM_OPERATION_MODE mode = DSM_OPERATION_DETECT,
                                unsigned diag = 0) {
    board->SetPfid(event);
    TagPSRResult record{};
    record.word[0] = psr;
    board->SetPsr(record);
    Manager().Process(mode, diag);
    EXPECT_TRUE(Manager().RunPendingPass());
    return outputs.Take();
  }

  // The lines of `lines` that begin with `prefix`.
  static std::vector<std::string> Only(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
      if (line.compare(0, prefix.size(), prefix) == 0) kept.push_back(line);
    }
    return kept;
  }

  void SetAbsent(bool absent) {
    TagFaceDetectResult result{};
    result.absence = absent ? 1 : 0;
    board->SetFaceAbsence(result);
  }

  TestRoot root;
  FakeClock clock;
  RecordingOutputs outputs;
  RecordingNeighbours neighbours;
  SharedData* board = nullptr;
  calib_conf* conf = nullptr;
  std::unique_ptr<NotifyManager> manager;
};

#endif  // TESTS_MAIN_KORA_WARNING_WARNING_FIXTURE_H_
