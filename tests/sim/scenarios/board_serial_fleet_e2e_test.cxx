// The DLC and Geotab back-ends on the simulated board, end to end: the real
// kora7 speaks on the serial line to sim/fleet/dlc_terminal.py or
// sim/fleet/geotab_unit.py, which run-board starts for the flash settings'
// format. Checked from outside: the account, the peer's log (every frame
// whole, its sum or check right) and the pictures the peer put together
// again, read with ffprobe.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/picture_probe.h"

namespace {

struct SerialBackEnd {
  const char* scenario;
  // Account lines that come in this order.
  std::vector<std::string> inOrder;
  // The account's line of a picture put together, up to its size.
  const char* picture;
  // What the peer logs of a frame whose sum or check is wrong.
  const char* badFrame;
};

std::ostream& operator<<(std::ostream& out, const SerialBackEnd& backEnd) { return out << backEnd.scenario; }

// Each of `parts` appears in `text`, in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "\"" << part << "\" missing or out of order";
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> Pictures(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("snapshot-", 0) == 0) names.push_back(entry.path().string());
  }
  return names;
}

class BoardSerialFleetTest : public ::testing::TestWithParam<SerialBackEnd> {};

TEST_P(BoardSerialFleetTest, ThePeerGetsTheEventsAndAWholePictureOfEachWarning) {
  const SerialBackEnd& backEnd = GetParam();
  ScenarioRun run(backEnd.scenario);
  ASSERT_TRUE(run.Start(45.0));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();

  EXPECT_TRUE(InOrder(account, backEnd.inOrder)) << account;
  EXPECT_TRUE(InOrder(account, {"driver: eyes closed", backEnd.picture})) << account;
  EXPECT_NE(account.find("warning raised: drowsiness level 1"), std::string::npos) << account;

  // Every frame the peer read was whole and its sum or check held.
  const std::string fleet = run.root().ReadFile("/.board/fleet.log");
  for (const char* bad : {backEnd.badFrame, "dropped", "without"}) {
    EXPECT_EQ(fleet.find(bad), std::string::npos) << bad << "\n" << fleet.substr(0, 4000);
  }

  // The pictures it put together are the device's JPEGs of 784 x 441.
  const std::vector<std::string> pictures = Pictures(run.root().Path("/.board/fleet"));
  ASSERT_FALSE(pictures.empty()) << fleet.substr(0, 4000);
  for (const std::string& picture : pictures) {
    const auto info = ProbePicture(picture);
    ASSERT_TRUE(info.has_value()) << picture;
    EXPECT_EQ(info->width, 784) << picture;
    EXPECT_EQ(info->height, 441) << picture;
  }
  // The snapshot files were sent from memory and are gone.
  EXPECT_FALSE(run.root().Exists("/tmp/event_image_drowsiness.jpg"));
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

INSTANTIATE_TEST_SUITE_P(
    BackEnds, BoardSerialFleetTest,
    ::testing::Values(
        // Five settings reports, then the drowsiness bit in an event status
        // acknowledged by the terminal; the picture in 227-byte blocks.
        SerialBackEnd{"fleet-dlc",
                      {"fleet: DLC report 5/5", "driver: eyes closed", "fleet: DLC events: drowsiness"},
                      "fleet: DLC snapshot 784x441, ",
                      "sum BAD"},
        // The handshake before anything else, then drowsiness on and off;
        // the picture as an image/jpeg MIME message.
        SerialBackEnd{"fleet-geotab",
                      {"fleet: Geotab handshake", "driver: eyes closed", "fleet: Geotab drowsiness on",
                       "fleet: Geotab drowsiness off"},
                      "fleet: Geotab snapshot 784x441, ",
                      "check BAD"}),
    [](const ::testing::TestParamInfo<SerialBackEnd>& info) {
      return std::string(info.param.scenario).substr(std::string("fleet-").size());
    });

}  // namespace
