// The driving-data log on the simulated board, end to end: the default
// scenario played into the real kora7 for 60 s and ended by SIGTERM leaves one
// block of about ten records a second in data_00000.drv and the index in
// front of the log ring; a G-sensor jump written into the board driver's
// state marks one record; a second run on the same card appends the next
// block. Read back by tests/main/kora/record/drv_file.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/system/log_ring_layout.h"
#include "platform/vexar_state_file.h"
#include "tests/sim/scenarios/account_text.h"
#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/media_probe.h"
#include "tests/support/read_host_file.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

namespace {

using account_text::Has;
using json = nlohmann::json;

constexpr uint32_t kGsensorRequest = 0x400C4D04;
constexpr uint32_t kBlocksOffset = 4751;
constexpr uint32_t kBlockHeader = 87;
constexpr uint32_t kRecord = 120;
// Where sim_gps's module starts.
constexpr double kLatitude = 37.4011;
constexpr double kLongitude = 127.1086;
constexpr double kRunSeconds = 60;
constexpr double kShockAt = 20;
constexpr uint32_t kShockCounts = 256;
constexpr int kShockMilliG = 1900;  // 256 counts of 7.8 mg, less the rounding
constexpr double kAfterShock = 10;
// The drowsy scenario's vehicle, and sim_gps's module with it (due north).
constexpr double kSpeedKmh = 60;
constexpr double kMetresPerDegree = 6371000.0 * 3.14159265358979323846 / 180;

json Read(const ScenarioRun& run, const std::string& what, const std::string& devicePath) {
  std::string out;
  EXPECT_TRUE(RunTool(TestPaths::Source("tests/main/kora/record/drv_file.py") + " " + what + " " +
                          ShellQuoted(run.root().Path(devicePath)),
                      &out));
  return json::parse(out.empty() ? "{}" : out);
}

long long Millis(const json& record) { return record["time"].get<long long>() * 1000 + record["ms"].get<long long>(); }

// The records' time stamps go forward, but for one step back where the
// start-up set the board's clock back (a drive's block opens about when the
// set is made): no longer than the clock's own step, between a record read
// before the set and one after it. Every other step back fails.
void ExpectForwardButAtTheClockSet(const json& records, const std::optional<ScenarioRun::ClockSet>& set) {
  bool stepped = false;
  for (size_t i = 1; i < records.size(); ++i) {
    const long long before = Millis(records[i - 1]);
    const long long after = Millis(records[i]);
    if (after >= before) continue;
    const bool atTheSet = !stepped && set.has_value() && set->stepMs < 0 && after - before >= set->stepMs &&
                          set->Between(before, after, 1);
    EXPECT_TRUE(atTheSet) << "record " << i << " steps back " << before - after << " ms, to "
                          << after - (set ? set->offsetMs : 0) << " ms on the host's clock; the clock set: "
                          << (set ? std::to_string(set->stepMs) + " ms at " + std::to_string(set->atMs) : "none");
    stepped = stepped || atTheSet;
  }
}

// Runs the scenario until `seconds` of its clock, then SIGTERM; `during`
// runs at `kShockAt` when given, once the drive's block is open (the
// recorder opens it when it has checked the card, a few seconds in, later
// on a loaded machine), and the run goes on for `kAfterShock` after it.
void RunFor(ScenarioRun& run, double seconds, const std::function<void()>& during = {}) {
  ASSERT_TRUE(run.Start(std::nullopt));
  ASSERT_TRUE(run.WaitForZero()) << run.Account();
  ASSERT_TRUE(WaitUntil([&] { return Has(run.Account(), "driving log: block "); }, WaitBound(),
                        std::chrono::milliseconds(50)))
      << run.Account();
  if (during) {
    ASSERT_TRUE(WaitUntil([&] { return run.Now() >= kShockAt; }, WaitBound(), std::chrono::milliseconds(20)));
    during();
    seconds = std::max(seconds, run.Now() + kAfterShock);
  }
  ASSERT_TRUE(WaitUntil([&] { return run.Now() >= seconds; }, WaitBound(), std::chrono::milliseconds(50)));
  ASSERT_TRUE(run.Signal(SIGTERM));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
}

// A jump of the G-sensor's z axis, held for a few of the device's 100 ms
// samples, then back (a jump far above every sensitivity's threshold).
void Shock(const ScenarioRun& run) {
  const std::string vexar = run.root().Path("/dev/vexar");
  std::vector<uint32_t> before;
  ASSERT_TRUE(VexarStateFile::Update(vexar, [&](VexarState& state) {
    state.Words(kGsensorRequest, &before);
    before.resize(std::max<size_t>(before.size(), 3), 0);
    std::vector<uint32_t> jumped = before;
    // The root's chip counts 7.8 mg in 10 bits and lies at 1 g (128): +2 g.
    jumped[2] = (before[2] + kShockCounts) & 0x3FF;
    state.SetWords(kGsensorRequest, jumped);
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(VexarStateFile::Update(vexar, [&](VexarState& state) { state.SetWords(kGsensorRequest, before); }));
}

TEST(DrvRecordBoardTest, ADriveIsOneBlockOfTenRecordsASecondAndTheNextRunAppends) {
  ScenarioRun run("drowsy");
  RunFor(run, kRunSeconds, [&] { Shock(run); });
  const std::string account = run.Account();
  EXPECT_TRUE(Has(account, "driving log: block 1 opened in data_00000.drv")) << account;
  EXPECT_TRUE(Has(account, "driving log: block closed, ")) << account;

  const json file = Read(run, "file", "/mnt/sdcard/DRV/data_00000.drv");
  ASSERT_EQ(file["table_count"], 1) << account;
  const json& block = file["blocks"][0];
  EXPECT_EQ(block["position"], kBlocksOffset);
  const json& records = block["records"];
  const int n = block["count"];
  ASSERT_EQ(records.size(), static_cast<size_t>(n));
  // Ten records a second over the drive, on the device's own time stamps;
  // the drive lasted most of the run's minute.
  const double span = static_cast<double>(Millis(records[n - 1]) - Millis(records[0])) / 1000;
  EXPECT_GE(span, 40) << account;
  // (5%: a process stalled for over a second on a loaded machine starts its
  // pace again instead of catching up.)
  EXPECT_NEAR(n, span * 10 + 1, span * 10 * 0.05) << account;
  EXPECT_TRUE(Has(account, "driving log: block closed, " + std::to_string(n) + " records")) << account;

  // The pace, on the device's own time stamps.
  ExpectForwardButAtTheClockSet(records, run.StartUpClockSet());
  std::vector<long long> gaps;
  for (int i = 1; i < n; ++i) gaps.push_back(Millis(records[i]) - Millis(records[i - 1]));
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  EXPECT_NEAR(gaps[gaps.size() / 2], 100, 5);

  // The GPS reader trusts a fix after 5 s of reports with one, and takes a
  // position only after the 30 position reports that follow (two a second
  // from sim_gps): until then the fix is not reported valid, so no record
  // carries a valid 0, 0. From the first position on, every record is valid
  // and carries sim_gps's module, which starts at its standing fix and
  // drives north with the vehicle. The recording (with voice, as by
  // default: 2) is on from a record on to the last: the recorder starts the
  // driving log as it asks its own thread to start recording, so on a loaded
  // machine the block's first records can come before that (0).
  std::optional<int> recordingFrom;
  int fixed = 0;
  int impacts = 0;
  std::optional<int> firstPositioned;
  std::optional<int> badPosition;
  double lastLatitude = kLatitude;
  std::optional<long long> jumpSeen;
  std::optional<long long> impactAt;
  for (int i = 0; i < n; ++i) {
    const json& r = records[i];
    if (!recordingFrom && r["recording"] == 2) recordingFrom = i;
    EXPECT_EQ(r["recording"], recordingFrom ? 2 : 0) << "record " << i;
    EXPECT_TRUE(r["zeros_ok"]);
    const double lat = r["lat"].get<double>();
    const double lon = r["lon"].get<double>();
    if (r["gps_valid"] == 1) ++fixed;
    if (!firstPositioned && r["gps_valid"] == 1 && (lat != 0.0 || lon != 0.0)) firstPositioned = i;
    EXPECT_FALSE(r["gps_valid"] == 1 && lat == 0.0 && lon == 0.0) << "record " << i << ": " << r.dump();
    if (firstPositioned && !badPosition &&
        (r["gps_valid"] != 1 || lat < lastLatitude || std::abs(lon - kLongitude) > 1e-5)) {
      badPosition = i;
    }
    if (firstPositioned) lastLatitude = lat;
    // Against the first record's z axis (gravity lies on it).
    if (!jumpSeen && std::abs(r["gz"].get<int>() - records[0]["gz"].get<int>()) >= kShockMilliG) jumpSeen = Millis(r);
    if (r["impact"] == 1) {
      ++impacts;
      impactAt = Millis(r);
    }
  }
  ASSERT_TRUE(recordingFrom.has_value());
  ASSERT_TRUE(firstPositioned.has_value());
  EXPECT_EQ(fixed, n - *firstPositioned);
  EXPECT_FALSE(badPosition.has_value()) << "record " << *badPosition << ": " << records[*badPosition].dump();
  const json& first = records[*firstPositioned];
  const json& last = records[n - 1];
  const double driven = (last["lat"].get<double>() - first["lat"].get<double>()) * kMetresPerDegree;
  const double seconds = static_cast<double>(Millis(last) - Millis(first)) / 1000;
  ASSERT_GT(seconds, 20);
  EXPECT_NEAR(driven / seconds * 3.6, kSpeedKmh, kSpeedKmh * 0.1);
  EXPECT_EQ(records[n - 1]["speed"].get<int>(), static_cast<int>(kSpeedKmh));  // the scenario's vehicle, from the micro-controller
  EXPECT_EQ(records[n - 1]["gps_valid"], 1);
  ASSERT_TRUE(jumpSeen.has_value());
  ASSERT_TRUE(impactAt.has_value());
  EXPECT_EQ(impacts, 1);
  EXPECT_GE(*impactAt, *jumpSeen);
  EXPECT_LE(*impactAt - *jumpSeen, 1000);
  std::printf("driving log: %d records over %.1f s, GPS at %.1f km/h, impact %lld ms after the jump\n", n, span,
              driven / seconds * 3.6, *impactAt - *jumpSeen);

  const uint32_t end = kBlocksOffset + kBlockHeader + kRecord * static_cast<uint32_t>(n);
  EXPECT_EQ(block["end_position"], end);
  EXPECT_EQ(Read(run, "index", "/dev/nandg3"),
            (json{{"file", 0}, {"position", end}, {"blocks", 1}, {"zeros", true}, {"crc_ok", true}}));
  // The log ring's index right after it is the ring's own (its CRC holds).
  const std::string ring = ReadHostFile(run.root().Path("/dev/nandg3")).substr(LogRingLayout::kIndexOffset,
                                                                               LogRingLayout::kIndexSize);
  ASSERT_EQ(ring.size(), LogRingLayout::kIndexSize);
  const auto* ringBytes = reinterpret_cast<const uint8_t*>(ring.data());
  EXPECT_EQ(bytecodec::GetLe16(ringBytes + LogRingLayout::kIndexCrcOffset),
            bytecodec::Crc16CcittFalse(ringBytes, LogRingLayout::kIndexCrcOffset));

  // The box powered on again on the same card: block 2 right after block 1.
  RunFor(run, 15);
  const json again = Read(run, "file", "/mnt/sdcard/DRV/data_00000.drv");
  ASSERT_EQ(again["table_count"], 2) << run.Account();
  EXPECT_EQ(again["blocks"][0]["count"], n);
  EXPECT_EQ(again["blocks"][1]["position"], end);
  EXPECT_GT(again["blocks"][1]["count"].get<int>(), 50);
  EXPECT_TRUE(Has(run.Account(), "driving log: block 2 opened in data_00000.drv")) << run.Account();
  const json index = Read(run, "index", "/dev/nandg3");
  EXPECT_EQ(index["blocks"], 2);
  EXPECT_EQ(index["position"], again["blocks"][1]["end_position"]);
  EXPECT_TRUE(index["crc_ok"]);
}

}  // namespace
