// The Teltonika unit on the simulated board, end to end: the real kora7
// serves sim/fleet/teltonika_unit.py on the serial line (scenario
// fleet-teltonika); checked from outside: the account, the unit's log (the
// event reports' bits on the scenario clock), the live picture it put
// together read with ffprobe, the card's event index, the executor's log
// and the recorded clock offset.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/scenarios/account_text.h"
#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/picture_probe.h"
#include "tests/support/wait_until.h"

namespace {

using account_text::Has;
using account_text::InOrder;

// The scenario times of the unit's event reports with the drowsiness bit.
std::vector<double> DrowsyReports(const std::string& fleetLog, double zero) {
  std::vector<double> times;
  std::istringstream lines(fleetLog);
  const std::regex report(R"(^([0-9.]+) unit event report, id 0, crc ok, .*events [^,]*drowsiness)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, report)) times.push_back(std::stod(match[1]) - zero);
  }
  return times;
}

TEST(BoardTeltonikaTest, TheUnitGetsReportsTheEventListALivePictureAndSetsTheClock) {
  ScenarioRun run("fleet-teltonika");
  // The run ends with a power-off request (as a scenario's duration ends
  // it) once the unit has the live picture asked at 40 s and has set the
  // clock at 45 s: over the 115200-baud line the picture takes seconds, and
  // a loaded machine's board many more.
  ASSERT_TRUE(run.Start(std::nullopt));
  ASSERT_TRUE(run.WaitForZero()) << run.Account();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string told = run.Account();
        return run.Now() >= 50.0 && Has(told, "fleet: Teltonika live picture 784x441, ") &&
               Has(told, "fleet: Teltonika ACK to 0x7a");
      },
      WaitBound() + std::chrono::seconds(50), std::chrono::milliseconds(250)))
      << run.Account();
  ASSERT_TRUE(run.Signal(SIGUSR1));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();

  EXPECT_TRUE(InOrder(account, {"fleet: Teltonika event reports ", "driver: eyes closed",
                                "fleet: Teltonika drowsiness bit set", "fleet: Teltonika drowsiness bit cleared",
                                "fleet: Teltonika time answered",
                                "fleet: Teltonika event list: 1 record (drowsiness)",
                                "fleet: Teltonika live picture 784x441, "}))
      << account;
  EXPECT_FALSE(Has(account, "Teltonika frame broken")) << account;
  // A report every 100 ms of the box's own clock.
  std::smatch rate;
  ASSERT_TRUE(std::regex_search(account, rate, std::regex(R"(fleet: Teltonika event reports (\d+)/s)"))) << account;
  EXPECT_GE(std::stoi(rate[1]), 5) << account;
  EXPECT_LE(std::stoi(rate[1]), 10) << account;

  // Every frame whole, every CRC right; the drowsiness bit only over the
  // closure (the warning is decided a moment after the eyes close, and the
  // bit clears once they open).
  const std::string fleet = run.root().ReadFile("/.board/fleet.log");
  for (const char* bad : {"crc BAD", "too short", "size BAD", "skipped", "incomplete"}) {
    EXPECT_FALSE(Has(fleet, bad)) << bad;
  }
  const auto zero = run.Zero();
  ASSERT_TRUE(zero.has_value());
  const std::vector<double> drowsy = DrowsyReports(fleet, *zero);
  ASSERT_FALSE(drowsy.empty()) << fleet.substr(0, 4000);
  EXPECT_GE(drowsy.front(), 25.0);
  EXPECT_LE(drowsy.back(), 29.0 + 5.0);

  // The live picture the unit put together; the event index drained to its
  // count word.
  const auto picture = ProbePicture(run.root().Path("/.board/fleet/teltonika-001.jpg"));
  ASSERT_TRUE(picture.has_value()) << fleet.substr(0, 4000);
  EXPECT_EQ(picture->width, 784);
  EXPECT_EQ(picture->height, 441);
  EXPECT_EQ(run.root().ReadFile("/mnt/sdcard/evt.info"), std::string(4, '\0'));

  // The unit's time set the clock, and the hardware clock through the
  // executor.
  const std::string executor = run.root().ReadFile("/.board/executor.log");
  EXPECT_TRUE(Has(account, "fleet: Teltonika ACK to 0x7a")) << account;
  EXPECT_TRUE(Has(executor, "tool hwclock --systohc -u")) << executor;
  EXPECT_TRUE(run.root().Exists("/.board/clock-offset"));
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

}  // namespace
