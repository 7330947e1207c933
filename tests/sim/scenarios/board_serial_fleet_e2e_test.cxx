// The DLC, Geotab and VodIvo back-ends on the simulated board, end to end:
// the real kora7 speaks on the serial line to sim/fleet/dlc_terminal.py or
// sim/fleet/geotab_unit.py, or over the LAN (and the serial line for its
// position frames) to sim/fleet/vodivo_server.py, which run-board starts for
// the flash settings' format. Checked from outside: the account, the peer's
// log (every frame whole, its sum or check right, every message read) and the
// pictures the peer put together or was posted, read with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/picture_probe.h"

namespace {

struct SerialBackEnd {
  const char* scenario;
  // Seconds the scenario runs.
  double duration;
  // Account lines that come in this order.
  std::vector<std::string> inOrder;
  // The account's line of a picture put together, up to its size.
  const char* picture;
  // What the peer logs of a frame or message it could not read.
  std::vector<std::string> unreadable;
  // The start of the names of the pictures the peer keeps in .board/fleet.
  const char* pictureFiles;
  // Pictures it must have (one per warning the snapshot rule lets through).
  size_t pictures;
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

// The files of `folder` whose names start with `prefix` and end with
// `suffix`.
std::vector<std::string> Files(const std::string& folder, const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(entry.path().string());
    }
  }
  return names;
}

class BoardSerialFleetTest : public ::testing::TestWithParam<SerialBackEnd> {};

TEST_P(BoardSerialFleetTest, ThePeerGetsTheEventsAndAWholePictureOfEachWarning) {
  const SerialBackEnd& backEnd = GetParam();
  ScenarioRun run(backEnd.scenario);
  ASSERT_TRUE(run.Start(backEnd.duration));
  // The start-up and the run each have their own bound: a loaded machine
  // can take a minute and more before the scenario clock starts.
  ASSERT_TRUE(run.WaitForZero()) << run.Account();
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();

  EXPECT_TRUE(InOrder(account, backEnd.inOrder)) << account;
  EXPECT_TRUE(InOrder(account, {"driver: eyes closed", backEnd.picture})) << account;
  EXPECT_NE(account.find("warning raised: drowsiness level 1"), std::string::npos) << account;

  // Every frame the peer read was whole and its sum or check held.
  const std::string fleet = run.root().ReadFile("/.board/fleet.log");
  std::vector<std::string> unreadable = backEnd.unreadable;
  unreadable.insert(unreadable.end(), {"dropped", "without"});
  for (const std::string& bad : unreadable) {
    EXPECT_EQ(fleet.find(bad), std::string::npos) << bad << "\n" << fleet.substr(0, 4000);
  }

  // The pictures it has are the device's JPEGs of 784 x 441.
  const std::vector<std::string> pictures = Files(run.root().Path("/.board/fleet"), backEnd.pictureFiles, ".jpg");
  EXPECT_GE(pictures.size(), backEnd.pictures) << fleet.substr(0, 4000);
  for (const std::string& picture : pictures) {
    const auto info = ProbePicture(picture);
    ASSERT_TRUE(info.has_value()) << picture;
    EXPECT_EQ(info->width, 784) << picture;
    EXPECT_EQ(info->height, 441) << picture;
  }
  // The snapshot files were sent from memory, or removed once sent: none is
  // left.
  EXPECT_EQ(Files(run.root().Path("/tmp"), "", ".jpg"), std::vector<std::string>{});
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

INSTANTIATE_TEST_SUITE_P(
    BackEnds, BoardSerialFleetTest,
    ::testing::Values(
        // Five settings reports, then the drowsiness bit in an event status
        // acknowledged by the terminal; the picture in 227-byte blocks.
        SerialBackEnd{"fleet-dlc",
                      45.0,
                      {"fleet: DLC report 5/5", "driver: eyes closed", "fleet: DLC events: drowsiness"},
                      "fleet: DLC snapshot 784x441, ",
                      {"sum BAD"},
                      "snapshot-",
                      1},
        // The handshake before anything else, then drowsiness on and off;
        // the picture as an image/jpeg MIME message.
        SerialBackEnd{"fleet-geotab",
                      45.0,
                      {"fleet: Geotab handshake", "driver: eyes closed", "fleet: Geotab drowsiness on",
                       "fleet: Geotab drowsiness off"},
                      "fleet: Geotab snapshot 784x441, ",
                      {"check BAD"},
                      "snapshot-",
                      1},
        // Each drowsiness warning (35 s apart, past the 30 s between two)
        // posts its picture, then the event's JSON message naming it; the
        // position frames go out on the serial line.
        SerialBackEnd{"fleet-vodivo",
                      60.0,
                      {"fleet: VodIvo position frames begin", "driver: eyes closed", "fleet: VodIvo image ",
                       "fleet: VodIvo event critical, image ", "driver: eyes closed", "fleet: VodIvo image ",
                       "fleet: VodIvo event critical, image "},
                      "fleet: VodIvo image ",
                      {"check BAD", "no JSON", "stalled", "cannot listen"},
                      "image-",
                      2}),
    [](const ::testing::TestParamInfo<SerialBackEnd>& info) {
      return std::string(info.param.scenario).substr(std::string("fleet-").size());
    });

}  // namespace
