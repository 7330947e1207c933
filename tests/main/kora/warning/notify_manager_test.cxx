// NotifyManager's passes on a driven clock with recording outputs and
// neighbours: the warning state by priority and latch, the alarm rules,
// the covered lens, the speeding prompt, the LED states of Process and the
// thread's own life.
#include "main/kora/warning/notify_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/main/kora/warning/warning_fixture.h"
#include "tests/support/stdout_capture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

// Bits of the psr argument to Pass; the priority list at the end of
// DisabledKindsAreMaskedBeforeTheList holds them shifted into the upper 32 bits.
constexpr uint32_t kPhone = 0x2;
constexpr uint32_t kSmoking = 0x4;
constexpr uint32_t kNoBelt = 0x8;

// Built on WarningFixture; the helpers below pick lines out of one call to its Pass.
class NotifyManagerTest : public WarningFixture {
 protected:
  // The sound lines of one detect pass: the raised warning state.
  Lines Sounds(uint32_t event, uint32_t psr = 0) { return Only(Pass(event, psr), "sound "); }
  // The sound and vibrator lines of one detect pass.
  Lines Raised(uint32_t event, uint32_t psr = 0) {
    // Every line not starting with "led " is kept in order; a line shorter than four characters
    // compares unequal and is kept too.
    Lines raised;
    for (const std::string& line : Pass(event, psr)) {
      if (line.compare(0, 4, "led ") != 0) raised.push_back(line);
    }
    return raised;
  }
};

// Counts exact matches only, for calls that may come several times in one run.
size_t CountOf(const Lines& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Each step expects the sound line of one detect pass; a step's event and psr bits can name
// several kinds at once, and the expected line shows which one wins.
TEST_F(NotifyManagerTest, PassesChooseTheStateByPriorityAndLatch) {
  struct Step {
    uint32_t event;
    uint32_t psr;
    Lines sounds;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first case a level-2 pass (sound 33) makes a following level-1 pass repeat 33; only a
  // pass with no event (27) clears the latch, after which the level-1 event alone gives 32.
  const Case cases[] = {
      {"drowsiness level 2 latches level 1",
       {{0x40, 0, {"sound 33 1"}}, {0x20, 0, {"sound 33 1"}}, {0, 0, {"sound 27 1"}}, {0x20, 0, {"sound 32 1"}}}},
      {"distraction latch", {{0x8, 0, {"sound 29 1"}}, {0x4, 0, {"sound 29 1"}}, {0, 0, {"sound 27 1"}}, {0x4, 0, {"sound 28 1"}}}},
      {"head down latch", {{0x200000, 0, {"sound 31 1"}}, {0x100000, 0, {"sound 31 1"}}, {0x4, 0, {"sound 28 1"}}, {0x100000, 0, {"sound 30 1"}}}},
      {"distraction before phone", {{0x4, kPhone, {"sound 28 1"}}, {0x8, kPhone, {"sound 29 1"}}}},
      {"smoking before phone", {{0, kSmoking | kPhone, {"sound 36 1"}}, {0, kPhone, {"sound 37 1"}}}},
      {"drowsiness 2 before yawning 2", {{0x440, 0, {"sound 33 1"}}}},
      {"phone before seat belt", {{0, kPhone | kNoBelt, {"sound 37 1"}}, {0, kNoBelt, {"sound 38 1"}}}},
      {"nothing", {{0, 0, {"sound 27 1"}}, {0x10000, 0x1, {"sound 27 1"}}}},
      // Bit 0x1 alone walks the list, finds nothing and leaves "no state".
      {"no face for long, driver present", {{0x1, 0, {"sound -1 1"}}}},
  };
  for (const Case& c : cases) {
    // Each case runs on its own manager; it is reset and the outputs drained at the end of the
    // loop, so latches and lines do not carry over.
    Manager();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(Sounds(c.steps[i].event, c.steps[i].psr), c.steps[i].sounds) << c.name << ", pass " << i;
    }
    manager.reset();
    outputs.Take();
  }
}

TEST_F(NotifyManagerTest, AbsentDriverFoundByTheAbsenceCheck) {
  // With absence_alarm 1 the absent driver sounds 26; then a drowsiness pass replaces it, and a
  // covered lens leaves the plain 27.
  conf->Miscellaneous.Camerablock = 0;
  SetAbsent(true);
  conf->Miscellaneous.absence_alarm = 1;
  EXPECT_EQ(Sounds(0x1), Lines{"sound 26 2"});
  // A warning hides the absence.
  EXPECT_EQ(Sounds(0x40), Lines{"sound 33 1"});
  // With the lens covered the absence is not looked at.
  board->SetCameraCovered(true);
  EXPECT_EQ(Sounds(0), Lines{"sound 27 1"});
}

TEST_F(NotifyManagerTest, DisabledKindsAreMaskedBeforeTheList) {
  // With drowsiness, phone and distraction off, 0x40 and kPhone are dropped before the walk:
  // smoking alone then gives 36, and without it the pass finds nothing (27).
  conf->DSM.Drowsiness.Enable = 0;
  conf->DSM.Phone.Enable = 0;
  conf->DSM.Distraction.Enable = 0;
  EXPECT_EQ(Sounds(0x40, kPhone | kSmoking), Lines{"sound 36 1"});
  EXPECT_EQ(Sounds(0x40, kPhone), Lines{"sound 27 1"});
  // Masked distraction bits (0xE) leave nothing to walk.
  EXPECT_EQ(Sounds(0xE), Lines{"sound 27 1"});
  // The list keeps only the enabled kinds, detect bits in the low word and psr bits shifted by 32.
  EXPECT_EQ(Manager().GetPriorityList(),
            (std::vector<uint64_t>{0x400, 0x200, 0x200000, 0x100000, uint64_t{kSmoking} << 32,
                                   uint64_t{kNoBelt} << 32}));
}

TEST_F(NotifyManagerTest, YawningLevel2SoundsOnceUntilAnotherStateAndLevel1Never) {
  // The first level-2 yawning pass sounds and vibrates 35; repeats stay silent until another state
  // (0x20, sound 32) re-arms it.
  EXPECT_EQ(Raised(0x400), (Lines{"sound 35 1", "vibrator 35"}));
  EXPECT_EQ(Raised(0x400), Lines{});
  EXPECT_EQ(Raised(0x200), Lines{});  // level 1 is silent and does not re-arm
  EXPECT_EQ(Raised(0x400), Lines{});
  EXPECT_EQ(Sounds(0x20), Lines{"sound 32 1"});
  EXPECT_EQ(Sounds(0x400), Lines{"sound 35 1"});
  EXPECT_EQ(Raised(0x200), Lines{});
}

// Each case gives the absence_alarm setting, the clock step between passes, the number of passes
// and the absence sounds expected; setting 1 over 100 passes 10 s apart sounds once, setting 2
// over 65 such passes three times.
TEST_F(NotifyManagerTest, AbsenceAlarmRepeatsByItsSettingWithOneClip) {
  struct Case {
    int alarm;
    seconds step;
    int passes;
    int sounds;
  };
  const Case cases[] = {
      {0, seconds(1), 10, 0},      {1, seconds(10), 100, 1}, {2, seconds(10), 65, 3},
      {3, seconds(10), 65, 2},     {4, seconds(1), 10, 4},   {9, seconds(1), 10, 1},
  };
  board->SetRecord(true);
  SetAbsent(true);
  for (const Case& c : cases) {
    conf->Miscellaneous.absence_alarm = static_cast<uint8_t>(c.alarm);
    Manager();
    // Neighbour calls made before the passes are dropped, so only this run's clip is counted.
    neighbours.Take();
    int sounds = 0;
    for (int i = 0; i < c.passes; ++i) {
      const Lines lines = Pass(0);
      sounds += static_cast<int>(Only(lines, "sound 26 2").size());
      // Every absence sound must come with its vibrator line.
      EXPECT_EQ(Only(lines, "sound 26 2").size(), Only(lines, "vibrator 26").size());
      clock.Advance(c.step);
    }
    EXPECT_EQ(sounds, c.sounds) << "absence_alarm " << c.alarm;
    const Lines clips = neighbours.Take();
    // Any setting but 0 sends exactly one clip for the whole absence, however many times it
    // sounds.
    EXPECT_EQ(clips, c.alarm == 0 ? Lines{} : Lines{"RecordManager::Send 6 NF"}) << "absence_alarm " << c.alarm;
    manager.reset();
  }
}

TEST_F(NotifyManagerTest, AnotherStateEndsTheAbsenceSoTheNextAbsenceAlarmsAgain) {
  board->SetRecord(true);
  conf->Miscellaneous.absence_alarm = 1;
  SetAbsent(true);
  // While still absent the second pass is silent; a present pass (27) ends the absence, so the
  // next absence sounds and sends a second clip.
  EXPECT_EQ(Sounds(0), Lines{"sound 26 2"});
  EXPECT_EQ(Sounds(0), Lines{});
  SetAbsent(false);
  EXPECT_EQ(Sounds(0), Lines{"sound 27 1"});
  SetAbsent(true);
  EXPECT_EQ(Sounds(0), Lines{"sound 26 2"});
  EXPECT_EQ(neighbours.Count("RecordManager::Send 6 NF"), 2u);
}

TEST_F(NotifyManagerTest, SpeedGateSilencesWarningsWithoutGpsSpeed) {
  struct Case {
    uint8_t signal;
    bool gpsValid;
    bool testMode;
    int speedType;
    int commonSpeed;
    int drowsinessSpeed;
    bool sounds;
  };
  // With Signal 1, no valid GPS and no test mode the warning is silenced; a valid fix, test mode,
  // Signal 0 or a common speed of 0 let it sound. With SpeedType 1 the drowsiness speed decides
  // instead: 0 sounds and 15 silences even though the common speed is 0.
  const Case cases[] = {
      {1, false, false, 0, 10, 0, false}, {1, true, false, 0, 10, 0, true},  {1, false, true, 0, 10, 0, true},
      {1, false, false, 0, 0, 0, true},   {0, false, false, 0, 10, 0, true}, {1, false, false, 1, 10, 0, true},
      {1, false, false, 1, 0, 15, false},
  };
  for (const Case& c : cases) {
    conf->Speed.Signal = c.signal;
    board->GpsValid = c.gpsValid;
    board->TestMode = c.testMode;
    board->SpeedType = c.speedType;
    board->WarnCommonSpeed = c.commonSpeed;
    board->WarnDrowSpeed = c.drowsinessSpeed;
    const Lines lines = Pass(0x40);
    EXPECT_EQ(Only(lines, "sound").size(), c.sounds ? 1u : 0u) << "signal " << int(c.signal) << " gps " << c.gpsValid
                                                               << " test " << c.testMode << " type " << c.speedType;
    // The vibrator follows the same gate as the sound.
    EXPECT_EQ(Only(lines, "vibrator").size(), c.sounds ? 1u : 0u);
  }
}

TEST_F(NotifyManagerTest, LegacyClientActiveRaisesNothing) {
  board->SetRecord(true);
  conf->Miscellaneous.Snapshot = true;
  // While the legacy client is active the pass raises nothing and calls no neighbour; once it is
  // gone, drowsiness sounds 33 and sends a clip and two snapshots.
  board->LegacyClientActive = true;
  EXPECT_EQ(Raised(0x40), Lines{});
  EXPECT_EQ(neighbours.Calls(), Lines{});
  board->LegacyClientActive = false;
  EXPECT_EQ(Sounds(0x40), Lines{"sound 33 1"});
  EXPECT_EQ(neighbours.Calls(), (Lines{"RecordManager::Send 6 DRO", "FMSManager::Snapshot 0 0", "FMSManager::SnapshotSD 0"}));
}

TEST_F(NotifyManagerTest, SeatBeltOnModelsWithTheVehicleSpeed) {
  MakeVss();
  // The belt signal comes from the CAN path.
  board->MicomRenew = true;
  // Speed 20 is above WarnSeatbeltSpeed 10 and there is no belt signal, so 38 sounds and the belt
  // is drawn; at 5 it clears, and a fastened belt or an identifier of 0 leaves 27.
  conf->CAN.SeatBelt.Id = 0x321;
  board->WarnSeatbeltSpeed = 10;
  board->SetSeatbeltSignal(false);
  board->SetSpeed(20);
  EXPECT_EQ(Sounds(0), Lines{"sound 38 1"});
  EXPECT_TRUE(board->GetDrawSeatbelt());
  board->SetSpeed(5);
  EXPECT_EQ(Sounds(0), Lines{"sound 27 1"});
  EXPECT_FALSE(board->GetDrawSeatbelt());
  board->SetSpeed(20);
  board->SetSeatbeltSignal(true);
  EXPECT_EQ(Sounds(0), Lines{"sound 27 1"});
  // Without a seat-belt identifier there is no seat-belt check.
  conf->CAN.SeatBelt.Id = 0;
  board->SetSeatbeltSignal(false);
  EXPECT_EQ(Sounds(0), Lines{"sound 27 1"});
}

TEST_F(NotifyManagerTest, OnlyTheCanPathReadsTheBeltSoOnlyItWarnsOfAnOpenOne) {
  // A box with the vehicle speed sensor, a seat-belt identifier set, at
  // 60 km/h, no belt signal (the serial path never brings one).
  MakeVss();
  conf->CAN.SeatBelt.Id = 0x321;
  board->WarnSeatbeltSpeed = 10;
  board->SetSpeed(60);
  board->SetSeatbeltSignal(false);
  struct Case {
    const char* path;
    bool micomRenew;
    Lines sounds;
  };
  // Both paths see the same speed and open belt; only the path chosen by MicomRenew differs, and
  // only the CAN one sounds 38 and draws the belt.
  const Case cases[] = {
      {"serial path", false, {"sound 27 1"}},
      {"CAN path", true, {"sound 38 1"}},
  };
  for (const Case& c : cases) {
    board->MicomRenew = c.micomRenew;
    Manager();
    EXPECT_EQ(Sounds(0), c.sounds) << c.path;
    EXPECT_EQ(board->GetDrawSeatbelt(), c.micomRenew) << c.path;
    manager.reset();
  }
}

TEST_F(NotifyManagerTest, CoveredLensAlarmsByItsSettingWithOneClipPerCovering) {
  struct Case {
    uint8_t camerablock;
    uint8_t format;
    bool vss;
    unsigned speed;
    int alarms;
    size_t clips;
    size_t vidoriSnapshots;
    size_t fleetSnapshots;
  };
  // Columns: Camerablock, FMSFormat, VSS box, speed, alarms expected over the run, clips, Vidori
  // snapshots, fleet snapshots. Each run has two coverings, so wherever alarms sound there are 2
  // clips, one per covering; format 7 snapshots go to Vidori, and on a VSS box at speed 10 with
  // format 0 they go to FMSManager. A VSS box at speed 0 or 3, or Camerablock 0, raises nothing.
  const Case cases[] = {
      {1, 0, false, 0, 2, 2, 0, 0},  {1, 7, false, 0, 2, 2, 2, 0},  {2, 0, false, 0, 2, 2, 0, 0},
      {4, 0, false, 0, 3, 2, 0, 0},  {4, 7, false, 0, 3, 2, 2, 0},  {5, 0, false, 0, 15, 2, 0, 0},
      {5, 7, false, 0, 5, 2, 2, 0},  {6, 0, false, 0, 41, 2, 0, 0}, {6, 7, false, 0, 9, 2, 2, 0},
      {0, 0, false, 0, 0, 0, 0, 0},  {4, 0, true, 0, 0, 0, 0, 0},   {4, 7, true, 3, 0, 0, 0, 0},
      {4, 0, true, 10, 3, 2, 0, 2},  {6, 7, true, 10, 9, 2, 2, 0},
  };
  board->SetRecord(true);
  conf->Miscellaneous.Snapshot_cam_block = true;
  for (const Case& c : cases) {
    SCOPED_TRACE("Camerablock " + std::to_string(c.camerablock) + " FMSFormat " + std::to_string(c.format) +
                 (c.vss ? " VSS speed " + std::to_string(c.speed) : ""));
    // kVssSerial makes the box a VSS one; the other serial is used for the rest.
    ASSERT_TRUE(ConfigManager::Instance()->WriteSerial(c.vss ? kVssSerial : "20030c410752550119"));
    conf->Miscellaneous.Camerablock = c.camerablock;
    conf->Miscellaneous.FMSFormat = c.format;
    board->SetSpeed(c.speed);
    Manager();
    neighbours.Take();
    int alarms = 0;
    // One pass with the lens as given, counting the covered sounds, checking each sound 47 has its
    // vibrator, then one second on the clock.
    auto covered = [&](bool on) {
      board->SetCameraCovered(on);
      const Lines lines = Pass(0);
      alarms += static_cast<int>(Only(lines, "sound 47 2").size());
      EXPECT_EQ(Only(lines, "sound 47").size(), Only(lines, "vibrator 47").size());
      clock.Advance(seconds(1));
    };
    // Forty covered seconds, one uncovered pass, then one more covered pass, which is the second
    // covering.
    for (int i = 0; i < 40; ++i) covered(true);
    covered(false);
    covered(true);
    EXPECT_EQ(alarms, c.alarms);
    const Lines calls = neighbours.Take();
    EXPECT_EQ(CountOf(calls, "RecordManager::Send 6 CAM"), c.clips);
    EXPECT_EQ(CountOf(calls, "VidoriManager::makeSnapshot 6"), c.vidoriSnapshots);
    EXPECT_EQ(CountOf(calls, "FMSManager::Snapshot 6 0"), c.fleetSnapshots);
    EXPECT_EQ(CountOf(calls, "FMSManager::SnapshotSD 6"), c.fleetSnapshots);
    manager.reset();
    // A new covering for the next case.
    board->SetCameraCovered(false);
  }
}

TEST_F(NotifyManagerTest, ButtonEventSilencesTheCoveredSoundButNotTheRest) {
  board->SetRecord(true);
  board->ButtonEvent = 1;
  board->SetCameraCovered(true);
  // The button event drops only the sound 47 line; the vibrator and the clip still come.
  const Lines lines = Pass(0);
  EXPECT_EQ(Only(lines, "sound 47").size(), 0u);
  EXPECT_EQ(Only(lines, "vibrator 47").size(), 1u);
  EXPECT_EQ(neighbours.Count("RecordManager::Send 6 CAM"), 1u);
}

TEST_F(NotifyManagerTest, SpeedLimitByCodeAndUnit) {
  // Codes 0 and 10 give 0; code 9 takes the fill-out value 160. Unit 1 gives the mph table, and
  // units 0 and 2 the km/h table.
  const int kmh[] = {0, 30, 40, 50, 60, 70, 80, 90, 100, 160, 0};
  const int mph[] = {0, 32, 40, 48, 56, 64, 72, 80, 89, 257, 0};
  for (int code = 0; code <= 10; ++code) {
    EXPECT_EQ(NotifyManager::SpeedLimitFor(code, 160, 0), kmh[code]) << "code " << code;
    EXPECT_EQ(NotifyManager::SpeedLimitFor(code, 160, 1), mph[code]) << "code " << code;
    EXPECT_EQ(NotifyManager::SpeedLimitFor(code, 160, 2), kmh[code]) << "code " << code;
  }
  conf->Miscellaneous.speed_limit = 9;
  conf->Miscellaneous.limit_fillout = 160;
  conf->Speed.Type = 1;
  StdoutCapture console;
  EXPECT_EQ(Manager().GetSpeedLimit(), 257);
  // stdout is buffered, so it is flushed before the captured text is read.
  std::fflush(stdout);
  EXPECT_NE(console.Text().find("mSpeed Limit 257\n"), std::string::npos);
}

TEST_F(NotifyManagerTest, SpeedingPromptsAtLeastThreeSecondsApart) {
  const std::string prompt = std::string("play ") + NotifyManager::kSpeedingSound + " 128";
  conf->Miscellaneous.speed_limit = 4;  // 60 km/h
  board->SetSpeed(61);
  std::vector<int> at;
  // tenth counts tenths of a second, one pass every 0.5 s; at 61 km/h over a 60 limit, prompts
  // fall at 0, 3, 6 and 9 s and never closer than 3 s.
  for (int tenth = 0; tenth < 100; tenth += 5) {
    if (!Only(Pass(0), "play").empty()) at.push_back(tenth);
    clock.Advance(milliseconds(500));
  }
  EXPECT_EQ(at, (std::vector<int>{0, 30, 60, 90}));
  // At the limit, or while a warning is raised, no prompt.
  clock.Advance(seconds(5));
  board->SetSpeed(60);
  EXPECT_EQ(Only(Pass(0), "play"), Lines{});
  board->SetSpeed(100);
  EXPECT_EQ(Only(Pass(0x40), "play"), Lines{});
  // The warning pass at 700 gave no prompt, and the next pass without a warning prompts at once,
  // five seconds having passed since the last prompt.
  EXPECT_EQ(Only(Pass(0), "play"), Lines{prompt});
  // A missing seat belt whose own sound is off leaves the prompt on.
  clock.Advance(seconds(5));
  MakeVss();
  conf->CAN.SeatBelt.Id = 0x321;
  conf->DSM.Seatbelt.WarningSound = 0;
  // The belt is missing, but with its sound off it does not count as a raised warning, so the
  // prompt still plays.
  EXPECT_EQ(Only(Pass(0, kNoBelt), "play"), Lines{prompt});
  // GPS speed without a fix: no prompt.
  clock.Advance(seconds(5));
  conf->Speed.Signal = 1;
  EXPECT_EQ(Only(Pass(0), "play"), Lines{});
}

TEST_F(NotifyManagerTest, SpeedLimitOffNeverPrompts) {
  conf->Miscellaneous.speed_limit = 0;
  board->SetSpeed(250);
  // Speed 250 with limit code 0 never prompts, even with 5 s between passes.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Only(Pass(0), "play"), Lines{});
    clock.Advance(seconds(5));
  }
}

TEST_F(NotifyManagerTest, ProcessSetsTheLedState) {
  board->WarnCommonSpeed = 30;
  board->SetSpeed(10);
  Manager();
  // Calibration sets LED 2, camera setup 9, a detect pass with fourth argument 0x4 or 0x40 sets 4
  // and with 0x2 none; below WarnCommonSpeed 30 it is 5, and at 30 it is 7.
  EXPECT_EQ(Only(Pass(0, 0, DSM_OPERATION_CALIBRATION), "led"), Lines{"led 2"});
  EXPECT_EQ(Only(Pass(0, 0, DSM_OPERATION_CAMERA_SETUP), "led"), Lines{"led 9"});
  EXPECT_EQ(Only(Pass(0, 0, DSM_OPERATION_DETECT, 0x4), "led"), Lines{"led 4"});
  EXPECT_EQ(Only(Pass(0, 0, DSM_OPERATION_DETECT, 0x40), "led"), Lines{"led 4"});
  EXPECT_EQ(Only(Pass(0, 0, DSM_OPERATION_DETECT, 0x2), "led"), Lines{});
  EXPECT_EQ(Only(Pass(0), "led"), Lines{"led 5"});
  board->SetSpeed(30);
  EXPECT_EQ(Only(Pass(0), "led"), Lines{"led 7"});
  // Test mode: the warning speed is computed again (0 with per-kind speeds).
  board->SpeedType = 1;
  board->TestMode = true;
  EXPECT_EQ(Only(Pass(0), "led"), Lines{"led 7"});
  EXPECT_EQ(Manager().GetWarnSpeed(), 0);
}

TEST_F(NotifyManagerTest, WarningSpeedIsTheLowestEnabledKind) {
  board->SpeedType = 1;
  // Head-down is left out, so the lowest enabled kind is distraction at 25; without it yawning
  // gives 30, and with none left the result is kNoWarnSpeed.
  board->WarnDrowSpeed = 40;
  board->WarnDistSpeed = 25;
  board->WarnYawnSpeed = 30;
  board->WarnSmokeSpeed = 50;
  board->WarnPhoneSpeed = 35;
  board->WarnHeaddownSpeed = 5;  // never counted
  EXPECT_EQ(Manager().GetWarnSpeed(), 25);
  manager.reset();
  conf->DSM.Distraction.Enable = 0;
  EXPECT_EQ(Manager().GetWarnSpeed(), 30);
  manager.reset();
  for (CalibWarning* w : {&conf->DSM.Drowsiness, &conf->DSM.Yawning, &conf->DSM.Smoking, &conf->DSM.Phone}) w->Enable = 0;
  EXPECT_EQ(Manager().GetWarnSpeed(), NotifyManager::kNoWarnSpeed);
}

TEST_F(NotifyManagerTest, DiagnosisSilencesTheDetectPass) {
  board->SetRecord(true);
  // A fourth argument of 0x8 silences the drowsiness pass and calls no neighbour.
  const Lines lines = Pass(0x40, 0, DSM_OPERATION_DETECT, 0x8);
  EXPECT_EQ(Only(lines, "sound"), Lines{});
  EXPECT_EQ(neighbours.Calls(), Lines{});
}

TEST_F(NotifyManagerTest, OtherModesSoundTheirOwnStates) {
  board->WarnCommonSpeed = 10;
  // NONE and FACE_COMPARE give state -1 with LED 5; calibration sounds 7 with LED 2;
  // FACEID_CAPTURE sets only the LED. Camera setup with code 0x8 gives LED 11 and sound 21 3
  // without a vibrator, and on a VSS box calibration still vibrates 7 but sounds -1.
  EXPECT_EQ(Pass(0x40, 0, DSM_OPERATION_NONE), (Lines{"led 5", "sound -1 1", "vibrator -1"}));
  EXPECT_EQ(Pass(0x40, 0, DSM_OPERATION_FACE_COMPARE), (Lines{"led 5", "sound -1 1", "vibrator -1"}));
  EXPECT_EQ(Pass(0x40, 0, DSM_OPERATION_CALIBRATION), (Lines{"led 2", "sound 7 1", "vibrator 7"}));
  EXPECT_EQ(Pass(0x40, 0, DSM_OPERATION_FACEID_CAPTURE), (Lines{"led 5"}));
  TagCamSetupResult setup{};
  setup.code = 0x8;
  board->SetCamSetup(setup);
  EXPECT_EQ(Pass(0, 0, DSM_OPERATION_CAMERA_SETUP), (Lines{"led 11", "sound 21 3"}));
  MakeVss();
  EXPECT_EQ(Pass(0x40, 0, DSM_OPERATION_CALIBRATION), (Lines{"led 2", "sound -1 1", "vibrator 7"}));
}

TEST_F(NotifyManagerTest, VidoriStatusIsRetriedUntilItGoesOut) {
  conf->Miscellaneous.FMSFormat = 7;
  // The first two notify calls return 0 and the third 1; calls stop after the 1, so five passes
  // make three calls, and a new change sends a fourth.
  neighbours.SetStatusNotifyResults({0, 0, 1});
  for (int i = 0; i < 5; ++i) Pass(0);
  EXPECT_EQ(neighbours.Count("VidoriManager::statusNotify"), 3u);
  // A new change sends again.
  Pass(0, 0, DSM_OPERATION_DETECT, 0x4);
  EXPECT_EQ(neighbours.Count("VidoriManager::statusNotify"), 4u);
}

TEST_F(NotifyManagerTest, NotListedSnapshotOncePerRun) {
  conf->Miscellaneous.Snapshot_notlisted = true;
  unsigned char name[SharedData::kNameSize] = {'N', 'o', 't', ' ', 'l', 'i', 's', 't', 'e', 'd'};
  // Setting the face name to "Not listed" leads to one snapshot over two passes; after a reset,
  // format 7 adds none.
  board->SetCurrentFaceName(name, 0);
  Pass(0);
  Pass(0);
  EXPECT_EQ(neighbours.Count("FMSManager::Snapshot 5 0"), 1u);
  manager.reset();
  // Not with the fleet formats that have their own (2, 6, 7).
  conf->Miscellaneous.FMSFormat = 7;
  Pass(0);
  EXPECT_EQ(neighbours.Count("FMSManager::Snapshot 5 0"), 1u);
}

TEST_F(NotifyManagerTest, ThreadRunsOnePassPerProcessAndIsJoinedBeforeTheOutputsEnd) {
  NotifyManager& notify = Manager();
  bool runningAtDestroy = true;
  // Records whether the thread still ran when the outputs were destroyed, which shows the thread
  // is joined first.
  outputs.onDestroy = [&] { runningAtDestroy = notify.IsRunning(); };
  ASSERT_EQ(notify.Start(0, 0), 0);
  board->SetPfid(0x40);
  notify.Process(DSM_OPERATION_DETECT, 0);
  const auto deadline = std::chrono::steady_clock::now() + seconds(5);
  // One Process call makes exactly one pass, polled here for up to 5 s; the 700 ms wait then shows
  // the thread's wake-ups without Process run no pass.
  while (outputs.Count("sound 33 1") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(outputs.Count("sound 33 1"), 1);
  // Time-outs run no pass.
  std::this_thread::sleep_for(milliseconds(700));
  EXPECT_EQ(outputs.Count("sound 33 1"), 1);
  const auto start = std::chrono::steady_clock::now();
  // Destruction must end within a second, with "stop" then "destroy" as the last two output lines.
  manager.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  EXPECT_FALSE(runningAtDestroy);
  const Lines lines = outputs.Take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "stop");
  EXPECT_EQ(lines.back(), "destroy");
}

}  // namespace
